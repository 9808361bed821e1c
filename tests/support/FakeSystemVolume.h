/*
 * Declares a system volume whose reading and availability the test sets and whose reads and writes
 * it inspects afterwards. The reading stays the same until setReading, so repeated reads all see
 * one value.
 */
#pragma once

#include "platform/system/SystemVolume.h"

#include <optional>
#include <vector>

namespace velvora::test {

// Answers every read at once with a set value and records the percentages written.
class FakeSystemVolume final : public SystemVolume {
public:
    // Without a reading, reads answer nullopt.
    explicit FakeSystemVolume(std::optional<float> reading = std::nullopt)
        : reading_(reading)
    {
    }

    void read(ReadDone done) override;
    void write(int percent) override;
    [[nodiscard]] bool isAvailable() const noexcept override { return available; }

    // Public so a test can flip it; only isAvailable reports it, since read and write do not look
    // at it.
    bool available = true;

    void setReading(std::optional<float> reading) { reading_ = reading; }
    [[nodiscard]] int readCount() const { return readCount_; }
    // Percentages in the order written, duplicates kept.
    [[nodiscard]] const std::vector<int>& written() const { return written_; }

private:
    std::optional<float> reading_;
    int readCount_ = 0;
    std::vector<int> written_;
};

} // namespace velvora::test
