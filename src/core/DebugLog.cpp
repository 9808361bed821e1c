#include "core/DebugLog.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QTextBoundaryFinder>
#include <QThread>
#include <QTime>
#include <algorithm>

namespace velvora {

namespace {

qsizetype graphemeCount(QStringView text)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text.data(), text.size());
    qsizetype count = 0;
    while (finder.toNextBoundary() > 0)
        ++count;
    return count;
}

// The UTF-16 offset just after the first `count` grapheme clusters of the text. Boundaries are
// found on a growing prefix rather than the whole text, so dropping one old line from a full log
// costs about that line and not the whole log. A boundary depends on the text before it and the
// code point right after it only, so boundaries that leave a whole code point inside the prefix
// are the text's own.
qsizetype offsetAfterGraphemes(QStringView text, qsizetype count)
{
    qsizetype window = std::min(text.size(), count * 2 + 16);
    for (;;) {
        const bool whole = window == text.size();
        QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text.data(), window);
        qsizetype found = 0;
        qsizetype offset = 0;
        while (found < count) {
            const qsizetype next = finder.toNextBoundary();
            if (next <= 0 || (!whole && next >= window - 1))
                break;
            offset = next;
            ++found;
        }
        if (found == count || whole)
            return found == count ? offset : text.size();
        window = std::min(text.size(), window * 2);
    }
}

} // namespace

DebugLog::DebugLog()
{
    // The instance may be made on first use from any thread; it always belongs to the main one.
    if (const QCoreApplication* application = QCoreApplication::instance())
        moveToThread(application->thread());
}

DebugLog& DebugLog::shared()
{
    static DebugLog instance;
    return instance;
}

void DebugLog::setText(const QString& text)
{
    text_ = text;
    characterCount_.reset();
    emit textChanged(text_);
}

void DebugLog::log(const QString& message)
{
    if (QThread::currentThread() != thread()) {
        logOnMainActor(message);
        return;
    }
    const qsizetype appendedFrom = text_.size();
    text_ += QLatin1Char('[') + QTime::currentTime().toString(QStringLiteral("HH:mm:ss"))
        + QLatin1String("] ") + message + QLatin1Char('\n');
    emit textChanged(text_);
    trimToLimit(appendedFrom);
}

void DebugLog::logOnMainActor(const QString& message)
{
    DebugLog& log = shared();
    QMetaObject::invokeMethod(
        &log, [&log, message] { log.log(message); }, Qt::QueuedConnection);
}

void DebugLog::trimToLimit(qsizetype appendedFrom)
{
    // A cluster never takes less than one UTF-16 unit, so a short text cannot be over the limit
    // and the clusters need no counting.
    if (text_.size() <= maxChars) {
        characterCount_.reset();
        return;
    }
    const bool joinsCleanly = appendedFrom == 0 || text_.at(appendedFrom - 1) == QLatin1Char('\n');
    const qsizetype count = characterCount_ && joinsCleanly
        ? *characterCount_ + graphemeCount(QStringView(text_).sliced(appendedFrom))
        : graphemeCount(text_);
    if (count <= maxChars) {
        characterCount_ = count;
        return;
    }
    text_.remove(0, offsetAfterGraphemes(text_, count - maxChars));
    characterCount_ = maxChars;
    emit textChanged(text_);
}

} // namespace velvora
