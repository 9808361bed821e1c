/*
 * Builds the dialog's name filter from DroppedAudioFiles' supported extensions. systemFilePicker
 * returns a FilePicker that opens a window-modal QFileDialog without blocking. When the dialog
 * finishes, it reports the selected URLs, or an empty list, through the callback and then deletes
 * itself later.
 */
#include "ui/library/FileImporter.h"

#include "library/DropIntake.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QStandardPaths>
#include <QStringList>
#include <algorithm>

namespace velvora {

QString audioFileNameFilter()
{
    QStringList extensions = DroppedAudioFiles::supportedExtensions().values();
    // Sorted so the filter text has a fixed order. With extensions mp3 and wav the filter reads
    // "Audiodateien (*.mp3 *.wav *.MP3 *.WAV)".
    std::sort(extensions.begin(), extensions.end());
    QStringList patterns;
    for (const QString& extension : extensions)
        patterns << QStringLiteral("*.") + extension;
    for (const QString& extension : extensions)
        patterns << QStringLiteral("*.") + extension.toUpper();
    return QStringLiteral("Audiodateien (%1)").arg(patterns.join(u' '));
}

FilePicker systemFilePicker()
{
    return [](QWidget* parent, std::function<void(const QList<QUrl>&)> chosen) {
        // The music folder when there is one; a missing folder would end up as a file name.
        QString folder = QStandardPaths::writableLocation(QStandardPaths::MusicLocation);
        if (!QFileInfo(folder).isDir())
            folder = QDir::homePath();
        auto* dialog = new QFileDialog(parent, QStringLiteral("Dateien hinzufügen"), folder);
        dialog->setFileMode(QFileDialog::ExistingFiles);
        dialog->setAcceptMode(QFileDialog::AcceptOpen);
        dialog->setNameFilter(audioFileNameFilter());
        dialog->setWindowModality(Qt::WindowModal);
        QObject::connect(
            dialog, &QDialog::finished, dialog, [dialog, chosen = std::move(chosen)](int result) {
                // deleteLater defers destruction past the finished signal, so selectedUrls can
                // still be read just below.
                dialog->deleteLater();
                // Anything but Accepted reports an empty list.
                chosen(result == QDialog::Accepted ? dialog->selectedUrls() : QList<QUrl>());
            });
        // open() returns at once; the result arrives only through finished.
        dialog->open();
    };
}

} // namespace velvora
