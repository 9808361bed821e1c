#pragma once

// What the files of the playback coordinator share and nothing else includes.

#include "core/CrossfadeProfile.h"
#include "platform/sched/ScopedSteps.h"
#include "playback/PlaybackCoordinator.h"

#include <QDebug>
#include <QFileInfo>
#include <QString>
#include <algorithm>
#include <array>
#include <functional>
#include <mutex>
#include <utility>

namespace velvora {

// Results from other threads come back through this; the coordinator's destructor clears
// `steps` under the lock, so a result that arrives later is dropped.
struct PlaybackCoordinator::Inbox {
    std::mutex mutex;
    ScopedSteps* steps = nullptr; // null once the coordinator is going

    void post(std::function<void()> task)
    {
        std::lock_guard lock(mutex);
        if (steps)
            steps->post(std::move(task));
    }
};

namespace coordinator {

// The coordinator's engines, each as what it is: the single engine and the secondary one, and
// the host's two stem players. Every step that does the same to all of them takes this list; the
// constructor names them itself, as it gives the file engines and the stem players reports of
// their own kind.
template <typename Visit> void forEachEngine(PlaybackCoordinator& coordinator, Visit visit)
{
    visit(coordinator.singleEngine());
    visit(coordinator.secondaryEngine());
    visit(coordinator.host().playerA);
    visit(coordinator.host().playerB);
}

// The time-pitch units accept kMinimumRate ... kMaximumRate; the engines clamp as well, but the
// coordinator passes the clamped value so every engine gets the same number.
inline float engineRate(float speed)
{
    return PlaybackEngine::limitedRate(speed);
}

// How long a loop (a hold's or a bridge's) and a track crossfade into each other, either way.
inline double loopCrossfadeLength(const CrossfadeProfile& profile)
{
    return std::clamp(profile.fadeDuration, 2.0, 8.0);
}

// Asks the disk: four file look-ups.
inline bool stemFilesExist(const Stems& stems)
{
    return std::ranges::all_of(
        std::array{&stems.drumsURL, &stems.bassURL, &stems.vocalsURL, &stems.otherURL},
        [](const Location* file) {
            return file->isLocalFile() && QFileInfo::exists(file->localPath());
        });
}

inline void logLine(const QString& line)
{
    qWarning().noquote() << line;
}

// The alert for a file that cannot be played; what the decoder said is also logged.
inline QString playbackFailure(const QString& name, const AudioEngine::EngineError& error)
{
    using namespace Qt::StringLiterals;
    if (error.kind() == AudioEngine::EngineError::Kind::drmProtected) {
        return u"»"_s + name
            + u"« ist DRM-geschützt (iTunes-Store-Kauf oder Apple-Music-Titel) und lässt sich in "
              u"keiner Dritt-App abspielen. Wähle einen MP3-/M4A-/WAV-Titel oder importiere "
              u"eine eigene Datei."_s;
    }
    const QString description = QString::fromUtf8(error.underlying());
    logLine(u"Velvora: Laden fehlgeschlagen – "_s + description);
    return u"»"_s + name
        + u"« kann nicht abgespielt werden – das Format wird nicht unterstützt. ("_s + description
        + u')';
}

} // namespace coordinator

} // namespace velvora
