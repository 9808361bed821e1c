// The render thread must never allocate: this executable counts every heap allocation made on the
// thread that renders while a flag is up.
#include "platform/audio/AudioDecoder.h"
#include "platform/audio/AudioGraph.h"
#include "platform/audio/DecodeCache.h"
#include "support/AudioFixtures.h"

#include <QTemporaryDir>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <thread>

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* pointer);
}

namespace {
thread_local bool tracking = false;
std::atomic<int> allocations{0};

void note() noexcept
{
    if (tracking)
        allocations.fetch_add(1, std::memory_order_relaxed);
}
} // namespace

extern "C" {
void* malloc(size_t size)
{
    note();
    return __libc_malloc(size);
}
void* calloc(size_t count, size_t size)
{
    note();
    return __libc_calloc(count, size);
}
void* realloc(void* pointer, size_t size)
{
    note();
    return __libc_realloc(pointer, size);
}
void* memalign(size_t alignment, size_t size)
{
    note();
    return __libc_memalign(alignment, size);
}
void* aligned_alloc(size_t alignment, size_t size)
{
    note();
    return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, size_t alignment, size_t size)
{
    note();
    *out = __libc_memalign(alignment, size);
    return *out ? 0 : ENOMEM;
}
void free(void* pointer)
{
    note();
    __libc_free(pointer);
}
}

using namespace velvora;

TEST(RenderAllocationTest, SteadyStretchedPlaybackNeverTouchesTheHeap)
{
    constexpr int kRate = 48000;
    QTemporaryDir dir;
    const QString path = dir.filePath("music.wav");
    ASSERT_TRUE(test::writeWav(path, test::clickTrainStereo(0.25, 12.0, kRate), kRate));

    AudioGraph graph(AudioGraph::Config{kRate, 512, StretcherEngine::finer, true});
    auto source = std::make_shared<DecodeCache>(
        std::make_unique<AudioDecoder>(path.toStdString(), kRate), graph.decodePool());
    graph.setRate(AudioGraph::VoiceId::single, 1.15f);
    graph.schedule(AudioGraph::VoiceId::single, source.get(), 1, 0, source->lengthFrames());
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the pool decodes ahead

    std::vector<float> block(512 * 2);
    for (int i = 0; i < 20; ++i) // the stretcher starts up
        graph.render(block.data(), 512);
    const int64_t missedBefore = source->missedFrames();
    double energy = 0.0;

    tracking = true;
    for (int i = 0; i < 4 * kRate / 512; ++i) {
        graph.render(block.data(), 512);
        for (const float sample : block)
            energy += sample * sample;
        if (i == 100) // a gain change and the end report path on the way
            graph.setGain(AudioGraph::VoiceId::single, 0.8f);
    }
    tracking = false;

    EXPECT_EQ(allocations.load(), 0);
    EXPECT_EQ(source->missedFrames(), missedBefore) << "the decode pool fell behind";
    EXPECT_GT(energy, 1.0);
}

TEST(RenderAllocationTest, TheCounterSeesAllocations)
{
    const int before = allocations.load();
    tracking = true;
    auto* buffer = new std::vector<float>(64);
    delete buffer;
    tracking = false;
    EXPECT_GE(allocations.load() - before, 2);
}
