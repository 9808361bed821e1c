// The bed of "Ambient-Bett": a quiet loop of the latest stem track on a player of its own, which
// the play list starts and stops whatever phase the coordinator is in. Its delayed steps carry the
// bed's token, so a later start or a stop overtakes them.

#include "playback/PlaybackCoordinator.h"
#include "playback/PlaybackCoordinatorSupport.h"

#include <utility>

namespace velvora {

using namespace Qt::StringLiterals;
using coordinator::logLine;

namespace {

// The bed fades in to this share of its ambient level.
constexpr float kBedLevel = 0.7f;
constexpr double kBedFadeIn = 1.5;
constexpr double kBedFadeOut = 3.0;
constexpr double kBedStopAfterFade = 3.1;
constexpr double kBedStopFade = 1.0;
constexpr double kBedStopAfter = 1.1;

} // namespace

void PlaybackCoordinator::startAmbientBed(double releaseAfter)
{
    if (!lastAmbientStems_ || !lastAmbientRegion_)
        return;
    // The bed's stems open on a worker; a later start or a stop overtakes this one.
    const QUuid opening = QUuid::createUuid();
    bed_.openingToken = opening;
    openStems(*lastAmbientStems_,
        [this, opening, region = *lastAmbientRegion_, releaseAfter](StemOpening& opened) {
            if (bed_.openingToken != opening)
                return;
            bed_.openingToken.reset();
            beginAmbientBed(region, releaseAfter, opened);
        });
}

void PlaybackCoordinator::beginAmbientBed(
    const Region& region, double releaseAfter, StemOpening& opened)
{
    const std::optional<QString> failure = opened.loadWith(
        [this](StemPlayer::OpenedStems&& stems) { bedPlayer_.load(std::move(stems)); });
    if (failure) {
        logLine(u"Velvora: Ambient-Bett laden fehlgeschlagen – "_s + *failure);
        return;
    }
    const QUuid token = QUuid::createUuid();
    bed_.token = token;

    bedPlayer_.setBeatLevel(0.0f);
    bedPlayer_.setStemVolume(StemPlayer::Stem::other, profile_.ambientVolumePct);
    bedPlayer_.ambientEffects().apply(profile_, 0.0);
    // The loop was taken at the track's own tempo; the bed never follows the tempo setting.
    bedPlayer_.setTimePitchRate(1.0f);
    bedPlayer_.setCrossfadeGain(0.0f);
    bedPlayer_.startLoop(region.start, region.length);
    bedPlayer_.fade(kBedLevel, kBedFadeIn);

    steps_.after(kBedFadeIn + releaseAfter, [this, token] {
        if (bed_.token != token)
            return;
        bedPlayer_.fade(0.0f, kBedFadeOut);
        steps_.after(kBedStopAfterFade, [this, token] {
            if (bed_.token == token)
                bedPlayer_.stop();
        });
    });
}

void PlaybackCoordinator::stopAmbientBed()
{
    bed_.openingToken.reset(); // a bed still being opened never starts
    if (!bed_.token)
        return;
    bed_.token.reset();
    bedPlayer_.fade(0.0f, kBedStopFade);
    // Without a token: a bed started within this second is stopped as well.
    steps_.after(kBedStopAfter, [this] { bedPlayer_.stop(); });
}

} // namespace velvora
