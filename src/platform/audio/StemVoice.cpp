/*
 * Mixes the four stems of a track into one stereo stream and keeps it in a ring of kHistoryFrames
 * frames, which readSource() serves to the voice. schedule() sets up the sources, each stem's end
 * frame and which stems count, and resets the levels, the effects and the ring. setLevel() sets
 * glides that mixPiece() advances frame by frame. readSource() mixes forward through mixUpTo() in
 * pieces of at most kPiece frames, so each source frame passes through the levels and effects once
 * and in order, however often it is read. A piece that any counting stem cannot supply is not
 * mixed at all, and historyEnd_ stays where it is so that the next read tries that piece again.
 */
#include "platform/audio/StemVoice.h"

#include "platform/audio/DecodeCache.h"

#include <algorithm>
#include <limits>

namespace velvora {

namespace {
// An end that no play position reaches, used when sourceStart + count would pass it; a quarter of
// the int64_t range keeps arithmetic on ends far from overflow.
constexpr int64_t kFar = std::numeric_limits<int64_t>::max() / 4;

std::size_t historyIndex(int64_t position) noexcept
{
    // With kHistoryFrames at 65536 the mask is 65535, and in two's complement -1 & 65535 = 65535,
    // the last slot, so the index is position mod kHistoryFrames below zero too.
    constexpr int64_t mask = StemVoice::kHistoryFrames - 1;
    return static_cast<std::size_t>(position & mask); // also right for negative positions
}
} // namespace

// Each stem buffer holds one piece of kPiece frames and each history buffer kHistoryFrames; all
// allocation happens here, so the render-thread methods only reuse this memory.
StemVoice::StemVoice(int sampleRate, int maxBlock, StretcherEngine engine)
    : GraphVoice(sampleRate, maxBlock, engine)
    , effects_(sampleRate)
    , historyLeft_(std::make_unique<float[]>(static_cast<std::size_t>(kHistoryFrames)))
    , historyRight_(std::make_unique<float[]>(static_cast<std::size_t>(kHistoryFrames)))
{
    for (int stem = 0; stem < kStemCount; ++stem) {
        stemLeft_[static_cast<std::size_t>(stem)] = std::make_unique<float[]>(kPiece);
        stemRight_[static_cast<std::size_t>(stem)] = std::make_unique<float[]>(kPiece);
    }
}

StemVoice::~StemVoice() = default;

void StemVoice::schedule(const std::array<DecodeCache*, kStemCount>& sources,
    const std::array<int64_t, kStemCount>& frameCounts, int64_t generation, int64_t sourceStart,
    int64_t startDeviceFrame) noexcept
{
    cut();
    sources_ = sources;
    start_ = sourceStart;
    int64_t longest = 0;
    bool any = false;
    for (std::size_t stem = 0; stem < sources_.size(); ++stem) {
        // A negative count is treated as 0, so that stem is silent and does not count for the end.
        const int64_t count = std::max<int64_t>(frameCounts[stem], 0);
        counting_[stem] = sources_[stem] != nullptr && count > 0;
        // Example: sourceStart 1000 and count 48000 give an end of 49000; a count within reach of
        // kFar saturates to kFar instead of overflowing.
        ends_[stem] = count >= kFar - sourceStart ? kFar : sourceStart + count;
        if (counting_[stem])
            longest = std::max(longest, count);
        // A stem with a source but no frames still makes `any` true, even though `longest` can
        // stay 0.
        any = any || sources_[stem] != nullptr;
    }
    // The voice starts from silence: no old hall, no glides from stale settings.
    level_ = levelTarget_;
    levelStep_.fill(0.0f);
    effects_.reset();
    forgetHistory();
    begin(any, generation, sourceStart, longest, startDeviceFrame);
}

void StemVoice::setLevel(int index, float level) noexcept
{
    // Indices 0 to 3 are the stems and kBeatLevel (4) is the beat level; any other index is
    // ignored.
    if (index < 0 || index >= kLevels)
        return;
    const auto i = static_cast<std::size_t>(index);
    levelTarget_[i] = level;
    // The step starts from the level now in effect, which may be mid-glide, so a new target is
    // reached in kLevelGlideFrames frames; e.g. 1.0 to 0.4 gives -0.6 / 480 = -0.00125 per frame.
    // An unchanged target gives step 0 and no glide.
    levelStep_[i] = (levelTarget_[i] - level_[i]) / static_cast<float>(kLevelGlideFrames);
}

int64_t StemVoice::endPosition() const noexcept
{
    // The end of the longest stem that was given something to play; with none, the start.
    int64_t end = start_;
    for (std::size_t stem = 0; stem < sources_.size(); ++stem)
        if (counting_[stem])
            end = std::max(end, std::min(ends_[stem], sources_[stem]->knownEnd()));
    return end;
}

bool StemVoice::hasSource() const noexcept
{
    // Stems without frames to play count here as well, unlike in endPosition() and resident().
    return std::any_of(sources_.begin(), sources_.end(), [](auto* s) { return s != nullptr; });
}

void StemVoice::dropSources() noexcept
{
    sources_.fill(nullptr);
    counting_.fill(false);
    forgetHistory();
}

void StemVoice::hintRead(int64_t frame) noexcept
{
    for (DecodeCache* source : sources_)
        if (source)
            source->setReadHint(frame);
}

void StemVoice::hintLoop(int64_t start, int64_t count) noexcept
{
    // Frames mixed ahead under the old mapping of positions to file frames no longer apply.
    forgetHistory();
    for (DecodeCache* source : sources_)
        if (source)
            source->setLoopHint(start, count);
}

void StemVoice::hintRate(double rate) noexcept
{
    for (DecodeCache* source : sources_)
        if (source)
            source->setRateHint(rate);
}

void StemVoice::ensureResident(int64_t frame, int64_t count)
{
    for (DecodeCache* source : sources_)
        if (source)
            source->ensureResident(frame, count);
}

bool StemVoice::resident(int64_t frame, int64_t count) const noexcept
{
    for (std::size_t stem = 0; stem < sources_.size(); ++stem) {
        if (!counting_[stem])
            continue;
        // Only frames before the stem's end need decoding; e.g. with an end of 1000, frame 990 and
        // count 256, just 10 frames are checked, and a stem already past its end never blocks.
        const int64_t valid = std::min(count, ends_[stem] - frame);
        if (valid > 0 && !sources_[stem]->isResident(frame, valid))
            return false;
    }
    return true;
}

void StemVoice::forgetHistory() noexcept
{
    // Only the flag drops; the next readSource() takes the jump branch and restarts the ring at
    // its position, and the old samples are overwritten as it mixes.
    historyValid_ = false;
}

bool StemVoice::readSource(int64_t position, int frames, float* left, float* right) noexcept
{
    // A read counts as a jump when there is no history, when it starts before the first frame
    // mixed since the last jump, when it would leave a gap after historyEnd_, or when it starts
    // more than kHistoryFrames behind historyEnd_, where the ring has already overwritten it.
    if (!historyValid_ || position < historyStart_ || position > historyEnd_
        || position < historyEnd_ - kHistoryFrames) {
        // A jump: the mix continues from here (the effects keep their state).
        historyStart_ = position;
        historyEnd_ = position;
        historyValid_ = true;
    }
    // Only the part of the range that is not yet mixed is mixed; frames already in the ring are
    // served again as they are.
    const bool complete = mixUpTo(position + frames);
    // Example: position 1000 and 512 frames; if the piece at 1256 is missing, historyEnd_ stays
    // 1256, 256 frames are copied, the other 256 are zeros, and false is returned.
    const int available = static_cast<int>(std::clamp<int64_t>(historyEnd_ - position, 0, frames));
    for (int i = 0; i < available; ++i) {
        const std::size_t at = historyIndex(position + i);
        left[i] = historyLeft_[at];
        right[i] = historyRight_[at];
    }
    std::fill(left + available, left + frames, 0.0f);
    std::fill(right + available, right + frames, 0.0f);
    return complete;
}

bool StemVoice::mixUpTo(int64_t position) noexcept
{
    while (historyEnd_ < position) {
        // Pieces of at most kPiece frames fit the stem buffers; e.g. 600 frames are mixed as 256,
        // 256 and 88.
        const int count = static_cast<int>(std::min<int64_t>(position - historyEnd_, kPiece));
        // historyEnd_ moves only past pieces that were mixed, so a failed piece is retried from
        // the same position.
        if (!mixPiece(historyEnd_, count))
            return false;
        historyEnd_ += count;
    }
    return true;
}

bool StemVoice::mixPiece(int64_t position, int frames) noexcept
{
    bool missing = false;
    for (std::size_t stem = 0; stem < sources_.size(); ++stem) {
        float* left = stemLeft_[stem].get();
        float* right = stemRight_[stem].get();
        // A stem that is not counting adds silence.
        if (!counting_[stem]) {
            std::fill(left, left + frames, 0.0f);
            std::fill(right, right + frames, 0.0f);
            continue;
        }
        // The loop wraps in the reader, for all four stems alike, so it repeats without a gap.
        DecodeCache* source = sources_[stem];
        // The lambda zeroes the frames at or past this end and asks the cache only for the valid
        // frames before it.
        const int64_t end = std::min(ends_[stem], source->knownEnd());
        const auto read = [source, end](int64_t frame, int count, float* l, float* r) -> int64_t {
            const int valid = static_cast<int>(std::clamp<int64_t>(end - frame, 0, count));
            std::fill(l + valid, l + count, 0.0f);
            std::fill(r + valid, r + count, 0.0f);
            return valid > 0 ? source->read(frame, valid, l, r) : 0;
        };
        // A result above zero from readSpan marks this stem as missing for the piece.
        if (readSpan(position, frames, left, right, read) > 0)
            missing = true;
    }
    // The check comes after every stem has been read and before any glide steps, so a missing
    // piece leaves the levels, the effects and the history as they were.
    if (missing)
        return false; // nothing of this piece reaches the effects or the history

    // The drums buffer is reused for the sum of drums, bass and vocals, and the other buffer keeps
    // the other stem; level indices 0 to 3 follow the stem order and 4 is the beat level.
    float* drumsL = stemLeft_[0].get();
    float* drumsR = stemRight_[0].get();
    const float* bassL = stemLeft_[1].get();
    const float* bassR = stemRight_[1].get();
    const float* vocalsL = stemLeft_[2].get();
    const float* vocalsR = stemRight_[2].get();
    float* otherL = stemLeft_[kOther].get();
    float* otherR = stemRight_[kOther].get();

    const bool gliding = std::any_of(
        levelStep_.begin(), levelStep_.end(), [](float step) { return step != 0.0f; });
    // With no glide running, the levels are constant for the whole piece and are read once.
    if (!gliding) {
        const float d = level_[0], b = level_[1], v = level_[2], o = level_[3], beat = level_[4];
        for (int i = 0; i < frames; ++i) {
            drumsL[i] = (drumsL[i] * d + bassL[i] * b + vocalsL[i] * v) * beat;
            drumsR[i] = (drumsR[i] * d + bassR[i] * b + vocalsR[i] * v) * beat;
            otherL[i] *= o;
            otherR[i] *= o;
        }
    } else {
        for (int i = 0; i < frames; ++i) {
            // Each frame, every gliding level moves one step and snaps to its target once it
            // reaches or passes it, which sets its step to 0; when all steps are 0, later pieces
            // take the constant path.
            for (std::size_t l = 0; l < level_.size(); ++l) {
                if (levelStep_[l] == 0.0f)
                    continue;
                level_[l] += levelStep_[l];
                if ((levelStep_[l] > 0.0f && level_[l] >= levelTarget_[l])
                    || (levelStep_[l] < 0.0f && level_[l] <= levelTarget_[l])) {
                    level_[l] = levelTarget_[l];
                    levelStep_[l] = 0.0f;
                }
            }
            drumsL[i] = (drumsL[i] * level_[0] + bassL[i] * level_[1] + vocalsL[i] * level_[2])
                * level_[4];
            drumsR[i] = (drumsR[i] * level_[0] + bassR[i] * level_[1] + vocalsR[i] * level_[2])
                * level_[4];
            otherL[i] *= level_[3];
            otherR[i] *= level_[3];
        }
    }
    // Only the other stem goes through the effects, after its level is applied and before it joins
    // the sum.
    effects_.process(otherL, otherR, frames);
    for (int i = 0; i < frames; ++i) {
        // The sum goes to the ring at the piece's own positions and overwrites the frames that are
        // kHistoryFrames older.
        const std::size_t at = historyIndex(position + i);
        historyLeft_[at] = drumsL[i] + otherL[i];
        historyRight_[at] = drumsR[i] + otherR[i];
    }
    return true;
}

} // namespace velvora
