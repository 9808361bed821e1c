/*
 * Keeps the main window open while the root model still reports waiting edits, looking again every
 * lookInterval seconds until they are stored, then closes the window and quits the application.
 * mayClose starts the repeating look step on the first refused close. look then leaves once
 * nothing waits, gives up after signalGrace when a termination signal asked for the quit, and
 * otherwise shows or refreshes a window-modal notice once noticeDelay has passed. The notice's
 * quit button drops the edits and leaves; its other button ends the wait and keeps the program
 * running.
 */
#include "app/SavingBeforeQuit.h"

#include "app/RootModel.h"
#include "core/DebugLog.h"
#include "platform/system/QuitOnSignal.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QWidget>
#include <cstdio>
#include <utility>

namespace velvora {

SavingBeforeQuit::SavingBeforeQuit(RootModel& root, QWidget& window)
    : QObject(&window)
    , root_(root)
    , window_(window)
    , steps_(root.scheduler())
{
}

bool SavingBeforeQuit::mayClose()
{
    // leaving_ lets the window's own close() from leave() pass straight through, instead of
    // starting a second wait.
    if (leaving_ || root_.waitingEdits().isEmpty())
        return true;
    // Only the first signal sets the start of the grace, so repeated signals never extend it: a
    // signal at 10.0 s ends the wait at the first look from 14.0 s on.
    if (!signalSince_ && quitAskedBySignal())
        signalSince_ = root_.scheduler().now();
    // A repeated close during a wait starts no second look step and keeps the first waitingSince_.
    if (!waiting_) {
        waiting_ = true;
        waitingSince_ = root_.scheduler().now();
        looking_ = steps_.every(lookInterval, [this] { look(); });
    }
    if (notice_)
        notice_->raise();
    return false;
}

// Names keep the order of their first appearance: ["A", "B", "A"] gives "• A (2×)" and then "• B".
QString SavingBeforeQuit::listed(const QStringList& edits)
{
    QStringList names;
    QList<int> counts;
    for (const QString& edit : edits) {
        const qsizetype at = names.indexOf(edit);
        if (at >= 0) {
            ++counts[at];
        } else {
            names.append(edit);
            counts.append(1);
        }
    }
    QStringList lines;
    for (qsizetype i = 0; i < names.size(); ++i)
        lines.append(counts[i] > 1 ? QStringLiteral("• %1 (%2×)").arg(names[i]).arg(counts[i])
                                   : QStringLiteral("• %1").arg(names[i]));
    return lines.join(u'\n');
}

void SavingBeforeQuit::look()
{
    const QStringList edits = root_.waitingEdits();
    if (edits.isEmpty()) {
        leave();
        return;
    }
    if (signalSince_ && root_.scheduler().now() - *signalSince_ >= signalGrace) {
        endForSignal(edits);
        return;
    }
    // Once the notice shows, every look refreshes it; before that, a wait begun at 1.0 s shows it
    // at the first look from 1.5 s.
    if (notice_ || root_.scheduler().now() - waitingSince_ >= noticeDelay)
        showNotice(edits);
}

void SavingBeforeQuit::showNotice(const QStringList& edits)
{
    // An unchanged list leaves the open box alone, so it is not rewritten every tenth of a second.
    if (notice_ && edits == shown_)
        return;
    shown_ = edits;
    // The title stands in the text too: without a window manager's title bar it is not seen.
    const QString title = QStringLiteral("Änderungen werden noch gespeichert");
    const QString text
        = QStringLiteral("Ein anderes Programm benutzt gerade die Bibliothek. Velvora beendet "
                         "sich, sobald diese Änderungen gespeichert sind:\n\n%1\n\nWenn du sofort "
                         "beendest, gehen sie verloren.")
              .arg(listed(edits));
    if (notice_) {
        notice_->setInformativeText(text);
        return;
    }
    auto* notice
        = new QMessageBox(QMessageBox::Warning, title, title, QMessageBox::NoButton, &window_);
    notice->setInformativeText(text);
    QPushButton* stay = notice->addButton(QStringLiteral("Nicht beenden"), QMessageBox::RejectRole);
    QPushButton* now
        = notice->addButton(QStringLiteral("Sofort beenden"), QMessageBox::DestructiveRole);
    // Enter and Escape both choose staying, so a reflexive key press never discards the changes.
    now->setAutoDefault(false);
    notice->setDefaultButton(stay);
    notice->setEscapeButton(stay);
    // The box deletes itself on close, and notice_ is a QPointer, so it reads null afterwards and
    // a later wait builds a fresh box.
    notice->setAttribute(Qt::WA_DeleteOnClose);
    notice->setWindowModality(Qt::WindowModal);
    connect(notice, &QMessageBox::buttonClicked, this, [this, now](QAbstractButton* button) {
        if (button == now) {
            root_.giveUpWaitingEdits();
            leave();
        } else {
            stopWaiting();
        }
    });
    notice_ = notice;
    notice->open();
}

void SavingBeforeQuit::stopWaiting()
{
    steps_.cancel(looking_);
    waiting_ = false;
    // Clearing shown_ makes the next notice take the list anew.
    shown_.clear();
}

void SavingBeforeQuit::endForSignal(const QStringList& edits)
{
    // The debug log goes with the program; stderr reaches the session's log.
    const QString line
        = QStringLiteral("⚠️ Vom System beendet, während ein anderes Programm die "
                         "Bibliothek belegt hielt. Nicht gespeichert: %1")
              .arg(edits.join(QStringLiteral(", ")));
    DebugLog::shared().log(line);
    std::fprintf(stderr, "%s\n", line.toUtf8().constData());
    std::fflush(stderr);
    root_.giveUpWaitingEdits();
    leave();
}

void SavingBeforeQuit::leave()
{
    stopWaiting();
    leaving_ = true;
    // notice_ is emptied before the box closes and deletes itself, so nothing keeps pointing at
    // it.
    if (QMessageBox* notice = std::exchange(notice_, nullptr))
        notice->close();
    window_.close();
    QCoreApplication::quit();
}

} // namespace velvora
