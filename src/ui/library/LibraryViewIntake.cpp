// The library screen's intake of files: the importer's dialog, drops on the window, the alert
// that lists the imports that stored nothing and the note on files the library held already;
// and the alert on edits the database refused.

#include "library/DropIntake.h"
#include "ui/library/LibraryView.h"
#include "ui/shell/UICommands.h"
#include "ui/shell/ViewSupport.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QMimeData>
#include <QTimer>

namespace velvora {

void LibraryView::connectIntake()
{
    filePicker_ = systemFilePicker();
    connect(&services_.ui, &UICommands::showImporterChanged, this, [this](bool shown) {
        if (shown)
            openImporter();
    });
    if (services_.ui.showImporter())
        QTimer::singleShot(0, this, &LibraryView::openImporter);
}

void LibraryView::showImportFailure(const QString& path, const QString& reason)
{
    importFailures_ << QStringLiteral("„%1“: %2").arg(QFileInfo(path).fileName(), reason);
    if (importAlert_) {
        importAlert_->setInformativeText(importFailures_.join(u'\n'));
        return;
    }
    // The title stands in the text too: without a window manager's title bar it is not seen.
    const QString title = QStringLiteral("Import fehlgeschlagen");
    auto* alert = new QMessageBox(QMessageBox::Warning, title, title, QMessageBox::NoButton, this);
    alert->setInformativeText(importFailures_.join(u'\n'));
    alert->addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->setWindowModality(Qt::WindowModal);
    connect(alert, &QMessageBox::finished, this, [this] {
        importFailures_.clear();
        importAlert_ = nullptr;
        showNextImportNote();
    });
    importAlert_ = alert;
    alert->open();
}

void LibraryView::showEditNotStored(const QString& text)
{
    editFailures_ << text;
    if (editAlert_) {
        editAlert_->setInformativeText(editFailures_.join(u'\n'));
        return;
    }
    // The title stands in the text too, as in the import's alert.
    const QString title = QStringLiteral("Nicht gespeichert");
    auto* alert = new QMessageBox(QMessageBox::Warning, title, title, QMessageBox::NoButton, this);
    alert->setInformativeText(editFailures_.join(u'\n'));
    alert->addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->setWindowModality(Qt::WindowModal);
    connect(alert, &QMessageBox::finished, this, [this] {
        editFailures_.clear();
        editAlert_ = nullptr;
    });
    editAlert_ = alert;
    alert->open();
}

QString alreadyInLibraryText(const QList<LibraryCoordinator::KnownImport>& files)
{
    // A long list is cut so that "und N weitere" always stands for at least two files.
    constexpr qsizetype kListed = 5;
    const qsizetype shown = files.size() <= kListed ? files.size() : kListed - 1;
    QStringList lines{files.size() == 1
            ? QStringLiteral("Diese Datei ist schon in der Mediathek und wurde nicht noch einmal "
                             "hinzugefügt:")
            : QStringLiteral("Diese Dateien sind schon in der Mediathek und wurden nicht noch "
                             "einmal hinzugefügt:")};
    for (qsizetype i = 0; i < shown; ++i) {
        lines << QStringLiteral("„%1“ → „%2“")
                     .arg(QFileInfo(files[i].path).fileName(), files[i].libraryTitle);
    }
    if (shown < files.size())
        lines << QStringLiteral("und %1 weitere").arg(files.size() - shown);
    return lines.join(u'\n');
}

void LibraryView::showAlreadyInLibrary(const QList<LibraryCoordinator::KnownImport>& files)
{
    pendingImportNotes_ << alreadyInLibraryText(files);
    showNextImportNote();
}

void LibraryView::showNextImportNote()
{
    // One alert at a time: a note waits for the failures' alert and for the note before it.
    if (importAlert_ || importNote_ || pendingImportNotes_.isEmpty())
        return;
    // The title stands in the text too, as in the failures' alert.
    const QString title = QStringLiteral("Schon in der Mediathek");
    auto* note
        = new QMessageBox(QMessageBox::Information, title, title, QMessageBox::NoButton, this);
    note->setInformativeText(pendingImportNotes_.takeFirst());
    note->addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
    note->setAttribute(Qt::WA_DeleteOnClose);
    note->setWindowModality(Qt::WindowModal);
    connect(note, &QMessageBox::finished, this, [this] {
        importNote_ = nullptr;
        showNextImportNote();
    });
    importNote_ = note;
    note->open();
}

bool LibraryView::handleDrop(const QList<QUrl>& urls)
{
    QList<DroppedAudioFiles::ItemProvider> providers;
    for (const QUrl& url : urls) {
        providers.append([url](std::function<void(std::optional<QUrl>)> answer) { answer(url); });
    }
    return DroppedAudioFiles::loadURLs(providers, [view = QPointer(this)](QList<QUrl> kept) {
        if (view)
            guarded(
                QStringLiteral("Dateien übernehmen"), [&] { view->actions_->importFiles(kept); });
    });
}

void LibraryView::installDropTarget()
{
    QWidget* target = window();
    if (dropTarget_ == target)
        return;
    if (dropTarget_)
        dropTarget_->removeEventFilter(this);
    dropTarget_ = target;
    target->setAcceptDrops(true);
    target->installEventFilter(this);
}

bool LibraryView::eventFilter(QObject* watched, QEvent* event)
{
    if (watched != dropTarget_ || !isVisible())
        return QWidget::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::DragEnter:
    case QEvent::DragMove: {
        auto* drag = static_cast<QDragMoveEvent*>(event);
        if (!drag->mimeData()->hasUrls())
            return false;
        drag->acceptProposedAction();
        return true;
    }
    case QEvent::Drop: {
        auto* drop = static_cast<QDropEvent*>(event);
        if (!drop->mimeData()->hasUrls())
            return false;
        drop->acceptProposedAction();
        handleDrop(drop->mimeData()->urls());
        return true;
    }
    default:
        return QWidget::eventFilter(watched, event);
    }
}

void LibraryView::openImporter()
{
    if (importerOpen_ || !services_.ui.showImporter() || !filePicker_)
        return;
    importerOpen_ = true;
    filePicker_(this, [view = QPointer(this)](const QList<QUrl>& chosen) {
        if (!view)
            return;
        view->importerOpen_ = false;
        view->services_.ui.setShowImporter(false);
        guarded(QStringLiteral("Dateien hinzufügen"), [&] { view->actions_->importFiles(chosen); });
    });
}

} // namespace velvora
