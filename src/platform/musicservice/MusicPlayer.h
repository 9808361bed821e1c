#pragma once

#include "platform/musicservice/MusicItems.h"

#include <QObject>
#include <functional>
#include <optional>
#include <vector>

namespace velvora {

// The music service's own player, with a queue of its own apart from the program's local
// playback. Synchronous calls change the state at once; the completion of an asynchronous call
// arrives later on the main thread, never inside the call, and is dropped once its context
// object is gone.
class MusicPlayer : public QObject {
    Q_OBJECT

public:
    enum class PlaybackStatus {
        stopped,
        playing,
        paused,
        interrupted,
        seekingForward,
        seekingBackward
    };

    // One place in the queue. The same song may stand in the queue twice; the entry id tells
    // the places apart.
    struct Entry {
        QString id;
        QString title;
        std::optional<QString> subtitle;
        std::optional<MusicArtwork> artwork;
        std::optional<MusicSong> song; // absent when the entry's item is not a song

        friend bool operator==(const Entry&, const Entry&) = default;
    };

    // Called with nothing on success, or with the error.
    using Done = std::function<void(std::optional<MusicError>)>;

    using QObject::QObject;

    [[nodiscard]] virtual PlaybackStatus playbackStatus() const = 0;
    // Seconds into the current entry.
    [[nodiscard]] virtual double playbackTime() const = 0;
    virtual void setPlaybackTime(double seconds) = 0;

    [[nodiscard]] virtual std::vector<Entry> entries() const = 0;
    [[nodiscard]] virtual std::optional<Entry> currentEntry() const = 0;

    // Replaces the queue by these songs, the first one current; playback does not start.
    virtual void setQueue(const std::vector<MusicSong>& songs) = 0;
    virtual void insertAtTail(const MusicSong& song, QObject* context, Done done) = 0;
    // Removes the entry at this position; a position outside the queue does nothing.
    virtual void removeEntry(qsizetype index) = 0;

    virtual void play(QObject* context, Done done) = 0;
    virtual void pause() = 0;
    virtual void skipToNext(QObject* context, Done done) = 0;
    virtual void skipToPrevious(QObject* context, Done done) = 0;

signals:
    // The playback status or time moved by itself or through a call.
    void stateChanged();
    // Entries or the current entry changed.
    void queueChanged();
};

} // namespace velvora
