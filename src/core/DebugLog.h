#pragma once

#include <QObject>
#include <QString>
#include <optional>

namespace velvora {

// The program's running, time-stamped log in memory, shown (and cleared) by the debug-log sheet.
// One shared instance lives on the main thread; code on other threads writes through
// logOnMainActor.
class DebugLog final : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)

public:
    // The most user-perceived characters (grapheme clusters) that `text` keeps.
    static constexpr qsizetype maxChars = 80'000;

    static DebugLog& shared();

    [[nodiscard]] QString text() const { return text_; }
    // Every assignment notifies, also one that changes nothing; the sheet clears the log with "".
    void setText(const QString& text);

    // Appends "[HH:mm:ss] " (local time), the message unchanged and a line feed, then keeps only
    // the last maxChars characters. Meant for the main thread; a call from another thread is
    // handed to it as logOnMainActor would.
    void log(const QString& message);

    // Usable from any thread: the line is written on the main thread after its current work,
    // so lines from different threads arrive in the order in which the main thread gets them.
    static void logOnMainActor(const QString& message);

signals:
    // Once per append, and a second time when the append pushed the log over its limit.
    void textChanged(const QString& text);

private:
    DebugLog();

    void trimToLimit(qsizetype appendedFrom);

    QString text_;
    // Grapheme clusters in text_, known only once the log has been near its limit; a log line
    // starts after a line feed, which always ends a cluster, so counts of lines simply add up.
    std::optional<qsizetype> characterCount_;
};

} // namespace velvora
