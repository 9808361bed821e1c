#pragma once

#include <QPlainTextEdit>
#include <QString>

namespace velvora {

// A read-only, selectable, monospaced view of a text that mostly grows at its end (the debug
// log, the setup transcript). Growth is appended to the document, so a long text costs only its
// new part and a selection survives new lines; any other change sets the text anew. The
// placeholder shows while the text is empty.
class LogTextView final : public QPlainTextEdit {
    Q_OBJECT

public:
    explicit LogTextView(const QString& placeholder, QWidget* parent = nullptr);

    void showText(const QString& text);
    void scrollToEnd();
    void scrollToTop();

private:
    // What the document holds, kept as our own copy: sharing the model's string would make its
    // next append copy the whole text.
    QString shown_;
};

} // namespace velvora
