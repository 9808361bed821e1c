#pragma once

#include "platform/system/ScriptRunner.h"

#include <QStringList>

namespace velvora::test {

// Answers every run with a set outcome and records the sources it was given.
class FakeScriptRunner final : public ScriptRunner {
public:
    explicit FakeScriptRunner(Outcome outcome = {Outcome::Kind::succeeded, QString()})
        : outcome_(std::move(outcome))
    {
    }

    [[nodiscard]] Outcome run(const QString& source) override;

    void setOutcome(Outcome outcome) { outcome_ = std::move(outcome); }
    [[nodiscard]] const QStringList& sources() const { return sources_; }

private:
    Outcome outcome_;
    QStringList sources_;
};

} // namespace velvora::test
