/*
 * Counts the heap allocations that one thread makes. The C allocation functions are replaced, so
 * each call adds one to a per-thread count and the requested bytes to a per-thread total, then
 * goes on to the C library's own allocator. This counting happens only while the calling thread
 * has turned it on. Because all three variables are thread_local, other threads never affect the
 * results.
 */
#include "support/AllocationCounter.h"

#include <atomic>
#include <cerrno>
#include <cstddef>

namespace {
thread_local bool tracking = false;
thread_local int allocations = 0;
thread_local std::size_t allocatedBytes = 0;
} // namespace

// The sanitizers intercept malloc themselves; with a second replacement, blocks of one allocator
// reach the other and the test aborts.
#ifndef VELVORA_NO_ALLOCATION_COUNTER
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* pointer);
}

namespace {
// Frees call this with no bytes, so they raise the count but leave the byte total as it was.
void note(size_t bytes = 0) noexcept
{
    if (tracking) {
        ++allocations;
        allocatedBytes += bytes;
    }
}
} // namespace

extern "C" {
void* malloc(size_t size)
{
    note(size);
    return __libc_malloc(size);
}
void* calloc(size_t count, size_t size)
{
    note(count * size);
    return __libc_calloc(count, size);
}
void* realloc(void* pointer, size_t size)
{
    note(size);
    return __libc_realloc(pointer, size);
}
void* memalign(size_t alignment, size_t size)
{
    note(size);
    return __libc_memalign(alignment, size);
}
void* aligned_alloc(size_t alignment, size_t size)
{
    note(size);
    return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, size_t alignment, size_t size)
{
    note(size);
    *out = __libc_memalign(alignment, size);
    return *out ? 0 : ENOMEM;
}
void free(void* pointer)
{
    note();
    __libc_free(pointer);
}
}
#endif

namespace velvora::test {

bool allocationCountingAvailable() noexcept
{
#ifdef VELVORA_NO_ALLOCATION_COUNTER
    return false;
#else
    return true;
#endif
}

void startCountingAllocations() noexcept
{
    allocations = 0;
    allocatedBytes = 0;
    tracking = true;
}

int stopCountingAllocations() noexcept
{
    // Counting stops before the count is read, so nothing the caller does afterwards can change
    // the result.
    tracking = false;
    return allocations;
}

std::size_t countedAllocationBytes() noexcept
{
    return allocatedBytes;
}

} // namespace velvora::test
