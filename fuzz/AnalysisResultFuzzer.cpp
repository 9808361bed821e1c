// The analysis script's standard output on arbitrary bytes.

#include "FuzzEnvironment.h"
#include "processing/AudioAnalyzer.h"

#include <cmath>

using velvora::AudioAnalyzer;

namespace {

// Fails the run for any accepted result outside the ranges the parser must keep: a finite tempo,
// an energy of 1 to 5, a finite nonnegative loop start and a finite positive loop length.
void check(const AudioAnalyzer::Analysis& analysis, std::optional<double> trackDuration)
{
    if (!std::isfinite(analysis.bpm))
        velvora::fuzz::fail("a tempo that is not finite was accepted");
    if (analysis.energy && (*analysis.energy < 1 || *analysis.energy > 5))
        velvora::fuzz::fail("an energy outside 1 to 5 was kept");
    if (analysis.loopStart && (!std::isfinite(*analysis.loopStart) || *analysis.loopStart < 0))
        velvora::fuzz::fail("a loop start that is negative or not finite was kept");
    if (analysis.loopLength && (!std::isfinite(*analysis.loopLength) || *analysis.loopLength <= 0))
        velvora::fuzz::fail("a loop length that is not positive or not finite was kept");
    // Bounds against the track's end apply only when a duration was passed.
    if (!trackDuration)
        return;
    if (analysis.loopStart && *analysis.loopStart >= *trackDuration)
        velvora::fuzz::fail("a loop that starts after the track's end was kept");
    if (analysis.loopStart && analysis.loopLength
        && *analysis.loopStart + *analysis.loopLength > *trackDuration)
        velvora::fuzz::fail("a loop that runs past the track's end was kept");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    velvora::fuzz::setUp();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray output = velvora::fuzz::bytes(data, size);
    // Each input is parsed twice, without and with a 180 s duration, to reach both sets of checks.
    for (const std::optional<double> trackDuration :
        {std::optional<double>(), std::optional(180.0)}) {
        try {
            check(AudioAnalyzer::parse(output, trackDuration), trackDuration);
        } catch (const AudioAnalyzer::AnalyzerError& error) {
            // Refusing the output is allowed only as parseFailed; an error of any other kind fails
            // the run.
            if (error.kind() != AudioAnalyzer::AnalyzerError::Kind::parseFailed)
                velvora::fuzz::fail(
                    "reading the output failed with another error than parseFailed");
        }
    }
    return 0;
}
