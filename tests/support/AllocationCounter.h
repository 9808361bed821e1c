#pragma once

#include <cstddef>

namespace velvora::test {

// Counts the heap allocations (and frees) that the calling thread makes between start and stop.
// The counting replaces malloc and its relatives for the whole executable, so only tests that
// use it link `velvora_test_allocation_counter`. In sanitizer builds the sanitizer owns malloc,
// nothing is counted and allocationCountingAvailable() is false: such tests skip.
[[nodiscard]] bool allocationCountingAvailable() noexcept;
void startCountingAllocations() noexcept;
[[nodiscard]] int stopCountingAllocations() noexcept;
// The bytes that the allocations counted by the last start and stop asked for.
[[nodiscard]] std::size_t countedAllocationBytes() noexcept;

} // namespace velvora::test
