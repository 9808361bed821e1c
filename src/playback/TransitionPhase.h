#pragma once

#include "core/Track.h"

#include <QUuid>
#include <optional>
#include <variant>

namespace velvora {

class PlaybackEngine;
class StemPlayer;

// The one transition the playback coordinator is in, with what that phase needs. Each phase that
// waits for a delayed step carries the step's token: the step acts only while the coordinator is
// still in that phase with that token, so a step of an interrupted transition does nothing.
//
// Every interruption leaves a phase for a resting state ("undone": the fades end, the incoming
// side or the loop stops and the track sounds at full level; "ends": the start resets it):
//
// phase            | pause, stop, stopTransitions | seek            | new track | "Ambient halten"
// -----------------+------------------------------+-----------------+-----------+-----------------
// openingHoldBed   | undone, no hold              | undone, seeks   | undone    | nothing
// openingIncoming  | back to the hold / parked    | nothing         | stopped   | nothing
// openingVolume    | undone                       | undone, seeks   | undone    | undone, holds
// volumeCrossfade  | undone                       | undone, seeks   | undone    | undone, holds
// openingBridgeBed | undone, track plays on       | undone, seeks   | undone    | hold replaces it
// bridgeUnderTrack | loop stops, track plays on   | loop stops      | loop stops| hold replaces it
// bridgeAlone      | parkedAtEnd                  | nothing         | stopped   | held at the end
// holdCrossfade    | undone, no hold              | nothing         | undone    | nothing
// holding          | stays (paused)               | nothing         | ends      | nothing
// loopCrossfade    | completed at once            | nothing         | stopped   | nothing
// danceSchoolFade  | undone                       | undone, seeks   | ends      | undone, holds
// singlePause      | stays                        | left, seeks     | ends      | nothing
// parkedAtEnd      | stays                        | left, seeks     | ends      | nothing
//
// The opening phases wait for stem files that a worker opens; the result of an opening that an
// interruption overtook is dropped. The track's end during a hold's or a loop crossfade's opening
// is left to what follows (the hold, the next track); during the opening of a bridge's bed or of
// a volume crossfade's next track it ends the wait, and the track ends as it would without them.
//
// Play in parkedAtEnd moves on as the bridge would have: to the first queued track, else it ends
// the run (and a second play starts the track again). Play in singlePause acts as "Weiter". The
// resume buttons act only on a hold, "Weiter" also on the single pause.
namespace phase {

// A hold's loop and where it began.
struct HeldLoop {
    bool atEnd = false; // began at the track's end (the dance-school bridge)
    double heldPosition = 0; // where the track stood when the hold began; 0 at the end
    double loopStart = 0;
    double loopLength = 0;
};

// Plain playback, paused or not, or a track that ended normally.
struct None { };
// "Ambient halten": the copy of the stems that becomes the loop is being opened; the track plays
// on until it is ready, then HoldCrossfade follows.
struct OpeningHoldBed {
    QUuid token;
    HeldLoop hold;
};
// Out of a loop (a bridge's or a hold's): the stems of the track that comes in are being opened;
// the loop sounds on until they are ready, then LoopCrossfade follows.
struct OpeningIncoming {
    QUuid token;
    Track track;
    bool fromQueue = false;
    double startTime = 0;
    // The hold that is being left, to go back to on a pause; absent when the loop is a bridge's,
    // sounding alone after the track's end.
    std::optional<HeldLoop> hold;
};
// The stems of the first queued track are being opened for a volume crossfade; the track plays on
// until they are ready, then VolumeCrossfade follows.
struct OpeningVolumeIncoming {
    QUuid token;
    Track incoming;
};
// The first queued track fades in on a second engine while the current one fades out.
struct VolumeCrossfade {
    QUuid token;
    PlaybackEngine* outgoing = nullptr;
    bool incomingIsStems = false;
    Track incoming;
};
// The copy of the track's stems that becomes the bridge's loop is being opened; the track plays
// on, then BridgeUnderTrack follows.
struct OpeningBridgeBed {
    QUuid token;
    double loopStart = 0;
    double loopLength = 0;
};
// The bridge's loop sounds on the standby player under the track, which plays on to its end.
struct BridgeUnderTrack { };
// The bridged track ended (the loop is the active player now) and the loop holds alone until the
// next track comes in.
struct BridgeAlone {
    QUuid token;
};
// "Ambient halten": the loop sounds on the standby player while the track fades out.
struct HoldCrossfade {
    QUuid token;
    StemPlayer* outgoing = nullptr;
    HeldLoop hold;
};
// The held loop sounds in place of the track.
struct Holding {
    HeldLoop hold;
};
// Out of a loop (a bridge or a hold) into a track on the standby player.
struct LoopCrossfade {
    QUuid token;
    StemPlayer* outgoing = nullptr;
    Track track;
    bool fromQueue = false;
};
// Dance-school mode: the track fades out towards its end.
struct DanceSchoolFade { };
// Dance-school mode: the track ended and waits for "Weiter".
struct SinglePause { };
// A stem track that ended under a bridge that did not carry on: the ended track is the active
// player, stopped at its end.
struct ParkedAtEnd {
    bool endReported = false; // trackEnded ran for it already
};

} // namespace phase

using TransitionPhase = std::variant<phase::None, phase::OpeningVolumeIncoming,
    phase::VolumeCrossfade, phase::OpeningBridgeBed, phase::BridgeUnderTrack, phase::BridgeAlone,
    phase::OpeningHoldBed, phase::HoldCrossfade, phase::Holding, phase::OpeningIncoming,
    phase::LoopCrossfade, phase::DanceSchoolFade, phase::SinglePause, phase::ParkedAtEnd>;

} // namespace velvora
