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
// side or the loop stops and the track sounds at full level; "ends": the start resets it). Each
// column is one function of the coordinator that answers it for every phase, in this order:
// settleForHalt, settleForSeek, settleForNewTrack, settleForHold
// (PlaybackCoordinatorInterruptions.cpp). The first column is the phase's side of the halt only:
// after it pause and stop pause the track's engines (pauseEngines), so that the track and any
// loop left sounding fall silent, while stopTransitions leaves them playing.
//
// phase                 | pause, stop,               | seek          | new track  | "Ambient
//                       | stopTransitions            |               |            | halten"
// ----------------------+----------------------------+---------------+------------+----------------
// OpeningTrack          | waits, paused (see below)  | starts there  | replaced   | nothing
// OpeningHoldBed        | undone, no hold            | undone, seeks | undone     | nothing
// OpeningIncoming       | back to the hold / parked  | nothing       | stopped    | nothing
// OpeningVolumeIncoming | undone                     | undone, seeks | undone     | undone, holds
// VolumeCrossfade       | undone                     | undone, seeks | undone     | undone, holds
// OpeningBridgeBed      | undone                     | undone, seeks | undone     | hold takes over
// BridgeUnderTrack      | loop stops                 | loop stops    | loop stops | hold takes over
// BridgeAlone           | ParkedAtEnd                | nothing       | stopped    | held at the end
// HoldCrossfade         | undone, no hold            | nothing       | undone     | nothing
// Holding               | stays                      | nothing       | ends       | nothing
// LoopCrossfade         | completed at once          | nothing       | stopped    | nothing
// DanceSchoolFade       | undone                     | undone, seeks | ends       | undone, holds
// OpeningQueueFollow,   | undone (parked when the    | undone, seeks | undone     | undone, holds
// QueueFollow           | track had ended)           |               |            |
// SinglePause           | stays                      | left, seeks   | ends       | nothing
// ParkedAtEnd           | stays                      | left, seeks   | ends       | nothing
//
// The opening phases wait for audio files that a worker opens; the result of an opening that an
// interruption overtook is dropped, and its files are closed on the worker. A track asked to play
// waits in OpeningTrack with nothing sounding: it is shown as the current track already; a pause
// (or stop) there only means that it starts paused once its files are open, and play before that
// takes the pause back; a seek there sets where it starts. Files that fail end the wait as a failed
// play does (the message; in queue mode the next queued track follows, as it would have in its
// place). The track's end during a hold's or a loop crossfade's opening is left to what follows
// (the hold, the next track); during the opening of a bridge's bed or of a volume crossfade's next
// track it ends the wait, and the track ends as it would without them.
//
// A queue follow is left by every interruption, and by a queue whose first track is no longer the
// one that follows: a next track already heard has taken over by then, and the interruption acts on
// it; one not heard yet stops (or is never started), and the playing track's end is ahead again.
// A pause after the playing track ended (the next one's files were slow to open) parks it at its
// end.
//
// Play (togglePlayPause) in ParkedAtEnd moves on as the bridge or the queue would have: to the
// first queued track, else it ends the run (and a second play starts the track again). Play in
// SinglePause acts as "Weiter". The resume buttons act only on a hold, "Weiter" also on the single
// pause. Pressed in a pause, "Ambient halten" and the resume buttons still start what they name
// (the loop, the track that comes in, which then fades in from silence), and the player shows
// playing from then on.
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
// A track (or a bare file) asked to play: its stems, when it has them, else (or when they would
// not open) its file are being opened. Nothing sounds until they are ready, then None follows.
struct OpeningTrack {
    QUuid token;
    QString path; // the file, which also stands in for stems that fail
    std::optional<QString> title; // absent for a bare file given without one
    bool stems = false; // the stems are being opened, not the file
    std::optional<double> fadeIn; // seconds over which the track comes up from silence
    double startFraction = 0; // where it starts, of its length: a seek while it opened
};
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
// The files of the first queued track (its stems, else its file) are being opened for a volume
// crossfade; the track plays on until they are ready, then VolumeCrossfade follows.
struct OpeningVolumeIncoming {
    QUuid token;
    Track incoming;
    bool incomingIsStems = false;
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
    // The hold that is being left; absent when the loop is a bridge's, sounding alone after its
    // track's end. The player goes on showing the track and what sounded in its place (the loop,
    // or the ended track at its end) until the track that comes in takes over: its title, length
    // and time then change together.
    std::optional<HeldLoop> hold;
};
// The first queued track follows the playing one without a transition: its files (its stems, else
// its file) are being opened for the standby side while the track plays on to its end, then
// QueueFollow follows. The track stays the current one, and is shown, until the next is heard.
struct OpeningQueueFollow {
    QUuid token;
    Track next;
    bool stems = false; // its stems are being opened, not its file
};
// The next track is started on the standby side on the device frame where the playing one ends
// (placed again while that end moves: a new tempo, a length learnt from decoding); once it is
// heard it becomes the current track, and the views switch to it at once.
struct QueueFollow {
    QUuid token;
    PlaybackEngine* incoming = nullptr;
    bool incomingIsStems = false;
    Track next;
    int64_t placedAt = -1; // the device frame it starts on; -1: at once
};
// Dance-school mode: the track fades out towards its end.
struct DanceSchoolFade { };
// Dance-school mode: the track ended and waits for "Weiter".
struct SinglePause { };
// A track that ended with nothing going on from it: a stem track under a bridge that did not carry
// on, or a track paused after its end while the next queued one was still opening. The ended track
// is the active player, stopped at its end.
struct ParkedAtEnd {
    bool endReported = false; // trackEnding ran for it already
};

} // namespace phase

// Beside the phase runs state that no phase change touches (the structs below, and one more):
// - The ambient bed ("Ambient-Bett") on its own player: the play list starts and stops it
//   whatever the phase (AmbientBed).
// - The crossfade controller's cues (CrossfadeController). They are armed (arm) for the playing
//   stem track whenever plain playback begins or begins again (a start, a seek, an undone hold, a
//   completed crossfade, a changed queue while nothing else runs), and disarmed (disarm) where
//   something else takes the track's end over: a hold, a loop crossfade, a bridge stopped at the
//   track's end, a file track. The tick reads them only outside
//   the transitions; while they are armed the track's end belongs to the ambient bridge.
// - The volume crossfade's arming (VolumeCrossfadeArming), which the tick looks at in None.
// - What is still ahead of this pass through the track (TrackEnd).

// The bed of "Ambient-Bett".
struct AmbientBed {
    // The bed that sounds or fades out; its delayed steps act only while it is still this one.
    std::optional<QUuid> token;
    // The bed whose stems are being opened; a later start or a stop replaces or clears it.
    std::optional<QUuid> openingToken;
};

// How the tick arms a volume crossfade into the first queued track.
struct VolumeCrossfadeArming {
    std::optional<double> requestedLength; // seconds, as the tick last asked
    // A next track whose files failed to open for a crossfade: it then simply follows at the end,
    // rather than being opened again on every tick. Any interruption forgets it.
    std::optional<QUuid> failedIncomingTrackID;
};

// What has happened already in this pass through the track; a new track (or a new pass, from its
// start) begins with all of it ahead.
struct TrackEnd {
    bool handled = false; // the end was taken (it ends once per pass)
    bool approachingEndFired = false; // the play list was told that the run is about to end
    // The dance-school bridge could not start (its stems went missing or would not load); it is
    // not tried again on every tick, and the track ends in the single pause as a file track does.
    bool danceSchoolBridgeFailed = false;

    // Moved back before the end within the same pass: the end and its warning are ahead again,
    // and a bridge that failed stays failed.
    [[nodiscard]] TrackEnd rewound() const noexcept
    {
        return {false, false, danceSchoolBridgeFailed};
    }
};

using TransitionPhase = std::variant<phase::None, phase::OpeningTrack, phase::OpeningVolumeIncoming,
    phase::VolumeCrossfade, phase::OpeningBridgeBed, phase::BridgeUnderTrack, phase::BridgeAlone,
    phase::OpeningHoldBed, phase::HoldCrossfade, phase::Holding, phase::OpeningIncoming,
    phase::LoopCrossfade, phase::OpeningQueueFollow, phase::QueueFollow, phase::DanceSchoolFade,
    phase::SinglePause, phase::ParkedAtEnd>;

} // namespace velvora
