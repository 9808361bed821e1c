#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <optional>

namespace velvora {

// Single-producer single-consumer ring of plain values. The producer stages items with push()
// and makes everything staged visible at once with publish(), so that the consumer never sees
// half of a group of changes that belong together.
template <typename T, std::size_t Capacity> class SpscQueue final {
    static_assert((Capacity & (Capacity - 1)) == 0, "capacity must be a power of two");

public:
    // Producer side. Returns false when the ring is full; the item is then not staged.
    [[nodiscard]] bool push(const T& item) noexcept
    {
        const std::size_t head = staged_;
        if (head - tail_.load(std::memory_order_acquire) >= Capacity)
            return false;
        items_[head & (Capacity - 1)] = item;
        staged_ = head + 1;
        return true;
    }

    void publish() noexcept { head_.store(staged_, std::memory_order_release); }

    // Producer side: how many more items fit now.
    [[nodiscard]] std::size_t freeSpace() const noexcept
    {
        return Capacity - (staged_ - tail_.load(std::memory_order_acquire));
    }

    // Consumer side.
    [[nodiscard]] std::optional<T> pop() noexcept
    {
        const std::size_t tail = tail_.load(std::memory_order_relaxed);
        if (tail == head_.load(std::memory_order_acquire))
            return std::nullopt;
        T item = items_[tail & (Capacity - 1)];
        tail_.store(tail + 1, std::memory_order_release);
        return item;
    }

private:
    std::array<T, Capacity> items_{};
    std::size_t staged_ = 0; // producer only
    alignas(64) std::atomic<std::size_t> head_{0};
    alignas(64) std::atomic<std::size_t> tail_{0};
};

} // namespace velvora
