#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringDecoder>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QIODevice;

namespace velvora {

// A pull reader for the XML of a property list, shaped after QXmlStreamReader's few calls that
// the library export needs, and several times faster: it scans the bytes once, hands texts out
// as UTF-8 slices of its buffer where nothing had to be decoded, and holds only a small window
// of the file in memory however large it is.
//
// It checks well-formedness as strictly as QXmlStreamReader (tags, names, attributes, comments,
// processing instructions, CDATA sections, character references, UTF-8, the characters XML
// allows), but knows no entities besides the five predefined ones: without a document type
// declaration any other is an error, with one it stands for nothing, as QXmlStreamReader
// treats an entity that the declaration may define outside the file (one defined inside the
// file is not taken up either). Documents in
// another encoding than UTF-8 (a byte-order mark of UTF-16 or UTF-32, or an encoding named in
// the XML declaration) are converted on the way. Every error message is German.
class PropertyListReader final {
public:
    // Reads from the current position of an open device with a known size.
    explicit PropertyListReader(QIODevice& device);
    PropertyListReader(const PropertyListReader&) = delete;
    PropertyListReader& operator=(const PropertyListReader&) = delete;

    // Moves to the next start tag inside the current element: true there; false at the end of
    // the current element (which is then left), at the end of the document, or on an error.
    // Text, comments and processing instructions on the way are passed over.
    bool readNextStartElement();
    // The qualified name of the element that was started last; valid until the next call.
    [[nodiscard]] QByteArrayView name() const;
    // Reads past the end of the element that was started last.
    void skipCurrentElement();
    // Reads the element that was started last to its end and collects its character data
    // (entities and character references resolved, CDATA sections taken as text, line ends
    // normalised); nested elements are passed over with their text. False on an error.
    bool readElementText();
    // The text of the last readElementText, as UTF-8; valid until the next call.
    [[nodiscard]] QByteArrayView text() const;
    [[nodiscard]] bool textIsAscii() const { return textAscii_; }
    // Reads the rest of the document, which has to be well-formed as well.
    void readToEnd();

    [[nodiscard]] bool hasError() const { return failed_; }
    // Replaces any error so far by the caller's own.
    void raiseError(const QString& message);
    // The message and the line where it happened: "... (Zeile 3)".
    [[nodiscard]] QString errorText() const;

private:
    enum class Token { start, end, endOfDocument, invalid };
    enum class Text { skip, collect };

    void setUp(QIODevice& device);
    // The document's bytes as UTF-8 pass through a window that is refilled piece by piece, so
    // that the file is never held whole. Refilling may move the window's content: across a
    // call of more() or need(), positions are held as offsets from cur_, never as pointers.
    bool more();
    // Whether `count` bytes from the current position on are there, reading more if needed.
    bool need(qsizetype count) { return end_ - cur_ >= count || needMore(count); }
    bool needMore(qsizetype count);
    char* room(qsizetype bytes);
    void startCall();

    Token next(Text mode);
    bool scanText(Text mode);
    bool scanOutside();
    bool reference(Text mode);
    bool startTag();
    bool endTag();
    bool markup(Text mode);
    bool comment();
    bool cdata(Text mode);
    bool processingInstruction();
    bool doctype();
    bool declaration();
    qsizetype name(qsizetype from);
    qsizetype find(std::string_view pattern, qsizetype from);
    bool space();
    int utf8Length(qsizetype at);
    bool validChars(qsizetype from, qsizetype to);
    void keep(const char* from, const char* to);
    void keepCopied(std::string_view bytes);
    bool fail(const QString& message) { return failAt(message, 0); }
    bool failAt(const QString& message, qsizetype at);

    QIODevice* device_ = nullptr;
    std::optional<QStringDecoder> decoder_; // when the document is not UTF-8
    QByteArray raw_; // a piece of the file before it is converted

    std::unique_ptr<char[]> window_;
    qsizetype capacity_ = 0;
    const char* cur_ = nullptr;
    const char* end_ = nullptr; // end of what has been read so far
    qsizetype droppedLines_ = 0; // line feeds in what has left the window
    bool exhausted_ = false;

    // The names of the open elements, one after the other.
    std::string names_;
    std::vector<std::size_t> nameStarts_;
    std::vector<std::string> attributes_; // of the current start tag
    bool pendingEnd_ = false; // the last start tag was an empty-element tag
    bool rootSeen_ = false;
    bool doctypeSeen_ = false;

    // The collected text: a slice of the window while it is one run of plain bytes, else a copy.
    const char* sliceBegin_ = nullptr;
    const char* sliceEnd_ = nullptr;
    std::string copy_;
    bool copied_ = false;
    bool textAscii_ = true;
    bool lastAscii_ = true; // whether the last span that validChars checked was ASCII

    bool failed_ = false;
    QString error_;
    qsizetype errorLine_ = 0;
};

} // namespace velvora
