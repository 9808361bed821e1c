#pragma once

#include "core/Stems.h"

#include <QString>
#include <QUuid>
#include <optional>

namespace velvora::bench {

// The file track: 60 s; on the left a 440 Hz tone at kQuietLevel in the first half and at
// kLoudLevel in the second (so that a seek between them is heard by its level); on the right a
// 2 ms click every kClickPeriod, centred on its time, the first at kFirstClick.
namespace fileTrack {
constexpr double kSeconds = 60.0;
constexpr double kToneHertz = 440.0;
constexpr double kQuietLevel = 0.1;
constexpr double kLoudLevel = 0.4;
constexpr double kFirstClick = 0.125;
constexpr double kClickPeriod = 0.25;
constexpr double kBPM = 120.0; // what the library would know of it (a click is half a beat)
} // namespace fileTrack

void writeFileTrack(const QString& path);

// The stem track, a song's length, with its stems as a separation leaves them: four MP3 files
// (44.1 kHz stereo, 320 kbit/s, bare frames without a tag or an Info header) in the track's stems
// folder (Stems/<track id>/htdemucs/), each a steady tone of its own frequency at kStemLevel, so
// that every stem sounds all along and each can be told apart in what is heard; its own file is
// an MP3 too.
namespace stemTrack {
constexpr double kSeconds = 240.0;
constexpr double kStemLevel = 0.125; // FFmpeg's sine source
constexpr double kDrumsHertz = 1500.0;
constexpr double kBassHertz = 150.0;
constexpr double kVocalsHertz = 600.0;
constexpr double kOtherHertz = 300.0;
constexpr double kBPM = 120.0;
} // namespace stemTrack

// Encodes the stem track's files once into `cache` with the `ffmpeg` command; false when it fails.
bool encodeStemTrack(const QString& cache);
// The song file encoded into `cache`.
[[nodiscard]] QString stemTrackSong(const QString& cache);
// Puts the stems encoded into `cache` where a separation of `trackId` puts them and collects them
// as it does; none when that fails.
[[nodiscard]] std::optional<Stems> placeStems(const QString& cache, const QUuid& trackId);

} // namespace velvora::bench
