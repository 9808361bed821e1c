#pragma once

#include "core/DanceStyle.h"
#include "core/Track.h"
#include "ui/library/LibraryScreenState.h"

#include <QDialog>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QUuid>
#include <functional>
#include <memory>
#include <optional>

class QWidget;

namespace velvora {

class FileRevealer;
class LibraryCoordinator;
class MixSequencer;
class ProcessingQueue;
class PythonEnvironment;
class UICommands;

// The long-lived services the library screen works with; it creates none of them.
struct LibraryServices {
    LibraryCoordinator& library;
    ProcessingQueue& processing;
    MixSequencer& sequencer;
    PythonEnvironment& python;
    UICommands& ui;
    // Plays a file as it is, not as a library track (the first of the files added by the
    // importer or a drop). Nothing plays without it.
    std::function<void(const QString& path)> playFile = {};
};

// What the library screen does to tracks: the actions of the header bar on the marked tracks,
// those of the context menus on the tracks they were opened for, the tag editor and the intake
// of files. Each takes copies of the tracks it works on, never table rows, which may stand for
// other tracks by the time it runs. Processing waits for a ready Python environment; without
// one the setup assistant is requested instead.
class LibraryTrackActions final : public QObject {
    Q_OBJECT

public:
    // Sheets open window-modal over `host`, which also owns the actions.
    LibraryTrackActions(
        const LibraryServices& services, const LibraryScreenState& screen, QWidget& host);
    ~LibraryTrackActions() override;

    [[nodiscard]] const LibraryServices& services() const noexcept { return services_; }

    // --- On the marked tracks ---
    [[nodiscard]] QList<Track> selectedPlayableTracks() const;
    void playSelected();
    // The whole section in display order, also the tracks beyond the table's cap.
    void playSection();
    void enqueueSelected();
    void autoProcessSelected();
    void setDanceStyleForSelected(std::optional<DanceStyle> style);
    void addSelectedToPlaylist(const QUuid& playlistID);
    void recomputeBPMForSelected();
    void recomputeBPMForAllLocal();

    // --- On given tracks ---
    // The playable ones of them, the first at once and the rest queued.
    void playTracks(const QList<Track>& tracks);
    // An iCloud-only track is downloaded instead; a local one is stored once it plays.
    void playNow(const Track& track);
    // A double-click on a row: as playNow, for a track that can play or be downloaded.
    void playFromRow(const Track& track);
    // An iCloud-only track is downloaded instead.
    void enqueue(const Track& track);
    void download(const Track& track);
    // Stems when the track has none yet, else only a new analysis.
    void autoProcessTrack(const Track& track);
    void recomputeBPMForTrack(const Track& track);
    void removeFromPlaylist(const Track& track, const QUuid& playlistID);
    void showInFinder(const Track& track);
    // Where "Im Dateimanager anzeigen" goes; the desktop's file manager unless replaced. Not owned.
    void setFileRevealer(FileRevealer* revealer) { revealer_ = revealer; }

    // --- Tag editor ---
    void beginTagEdit(const Track& track);
    void setTagDraft(const QString& text) { tagDraft_ = text; }
    void saveTags();
    void cancelTagEdit();
    [[nodiscard]] const std::optional<Track>& editingTags() const noexcept { return editingTags_; }
    [[nodiscard]] const QString& tagDraft() const noexcept { return tagDraft_; }
    [[nodiscard]] QDialog* tagEditor() const { return tagEditor_; }

    // --- File intake ---
    // Imports each file and plays the first at once as a bare file; only local audio files
    // count, and nothing happens without one.
    void importFiles(const QList<QUrl>& urls);

private:
    // False, and the setup assistant requested, while the Python environment is not ready.
    bool environmentReady();
    // True, and the download requested, for an iCloud-only track: nothing else can be done
    // with it until its file is here.
    bool downloadsInstead(const Track& track);
    void openTagEditor();

    LibraryServices services_;
    const LibraryScreenState& screen_;
    QWidget& host_;
    std::unique_ptr<FileRevealer> ownRevealer_;
    FileRevealer* revealer_ = nullptr;
    std::optional<Track> editingTags_;
    QString tagDraft_;
    QPointer<QDialog> tagEditor_;
};

} // namespace velvora
