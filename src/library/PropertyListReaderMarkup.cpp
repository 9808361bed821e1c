// The parts of PropertyListReader that a property list meets once or rarely: the encoding and
// the XML declaration at its start, the document type, comments, processing instructions and
// CDATA sections. The scanning of elements and text that every byte passes through stays in
// PropertyListReader.cpp, one unit in which the compiler can inline its small steps.
#include "library/PropertyListReader.h"
#include "library/PropertyListSyntax.h"

#include <QIODevice>
#include <algorithm>
#include <cstring>
#include <string_view>

namespace velvora {

using namespace PropertyListSyntax;

namespace {

using namespace Qt::StringLiterals;

// The encoding that the XML declaration at the start of `head` names, if any; only its
// spelling matters here, the declaration itself is checked later.
QByteArray declaredEncoding(QByteArrayView head)
{
    // The sixth byte must be white space so that a processing instruction whose target only begins
    // with "xml", such as "<?xml-stylesheet", is not taken for the declaration.
    if (!head.startsWith("<?xml") || head.size() < 6 || !is(head[5], whiteSpace))
        return {};
    // Without "?>" in the window the whole head is searched, so a declaration cut off at the
    // window's end still yields its encoding.
    const qsizetype close = head.indexOf("?>");
    const QByteArrayView declaration = head.first(close < 0 ? head.size() : close);
    const qsizetype key = declaration.indexOf("encoding");
    if (key < 0)
        return {};
    qsizetype i = key + 8;
    const auto skipSpace = [&] {
        while (i < declaration.size() && is(declaration[i], whiteSpace))
            ++i;
    };
    skipSpace();
    if (i >= declaration.size() || declaration[i] != '=')
        return {};
    ++i;
    skipSpace();
    if (i >= declaration.size() || (declaration[i] != '"' && declaration[i] != '\''))
        return {};
    // The closing quote has to match the opening one; with encoding="UTF-16' nothing is found and
    // an empty array comes back, so no decoder is chosen by name.
    const qsizetype end = declaration.indexOf(declaration[i], i + 1);
    return end < 0 ? QByteArray() : declaration.sliced(i + 1, end - i - 1).toByteArray();
}

} // namespace

void PropertyListReader::setUp(QIODevice& device)
{
    device_ = &device;
    // more() fills the window with the first piece of the file, from which the byte-order mark and
    // the declared encoding are sniffed.
    more();
    const QByteArrayView head(cur_, end_ - cur_);
    QStringConverter::Encoding sniffed = QStringConverter::Utf8;
    // encodingForData recognises a byte-order mark and, with '<' as the expected first character,
    // the byte layout of UTF-16 or UTF-32 without one; when nothing is recognised UTF-8 stays.
    if (const auto byMark = QStringConverter::encodingForData(head, u'<'))
        sniffed = *byMark;
    if (sniffed == QStringConverter::Utf8) {
        // The UTF-8 byte-order mark is stepped over so that the declaration check at the end sees
        // "<?xml" right at cur_.
        if (head.startsWith("\xEF\xBB\xBF"))
            cur_ += 3;
        const QByteArray named = declaredEncoding(QByteArrayView(cur_, end_ - cur_));
        // A name that maps to UTF-8 needs no decoder; an unknown name gives no encoding, differs
        // from UTF-8 and so reaches the decoder, whose validity then decides.
        if (!named.isEmpty() && QStringConverter::encodingForName(named.constData()) != sniffed) {
            decoder_.emplace(named.constData());
            if (!decoder_->isValid()) {
                fail(u"Zeichenkodierung „%1“ wird nicht unterstützt"_s.arg(
                    QString::fromLatin1(named)));
                return;
            }
        }
    } else {
        // A byte-order mark or a UTF-16 or UTF-32 layout wins; the encoding named in the
        // declaration is then not looked at.
        decoder_.emplace(sniffed);
    }
    if (decoder_) {
        // What has been read so far goes through the decoder as well.
        const QByteArray first(cur_, end_ - cur_);
        // The raw bytes were copied out first because they live in the window that is reset here,
        // so that the converted UTF-8 can be placed from its start.
        cur_ = end_ = window_.get();
        const QString text = decoder_->decode(first);
        if (decoder_->hasError()) {
            fail(u"ungültige Zeichenkodierung"_s);
            return;
        }
        const QByteArray utf8 = text.toUtf8();
        std::memcpy(room(utf8.size()), utf8.constData(), static_cast<std::size_t>(utf8.size()));
        end_ += utf8.size();
    }
    // The declaration is checked only after conversion, on UTF-8, so an encoded declaration is
    // parsed like a plain one; an error is kept in failed_.
    if (end_ - cur_ >= 6 && std::memcmp(cur_, "<?xml", 5) == 0 && is(cur_[5], whiteSpace))
        declaration(); // its encoding has been settled above
}

bool PropertyListReader::markup(Text mode)
{
    // Four bytes suffice to tell "<!--", while CDATA and DOCTYPE need nine, so the comment is
    // tried first and a short comment at the end of the file is not rejected for lacking nine
    // bytes.
    if (!need(4))
        return fail(premature());
    if (cur_[2] == '-' && cur_[3] == '-')
        return comment();
    if (!need(9))
        return fail(premature());
    if (std::memcmp(cur_, "<![CDATA[", 9) == 0) {
        // A CDATA section is character data, which outside the root element is an error.
        if (nameStarts_.empty())
            return fail(
                rootSeen_ ? u"Inhalt nach dem Ende des Dokuments"_s : u"Starttag erwartet"_s);
        return cdata(mode);
    }
    if (std::memcmp(cur_, "<!DOCTYPE", 9) == 0) {
        if (!nameStarts_.empty())
            return fail(u"Dokumenttypdeklaration innerhalb eines Elements"_s);
        return doctype();
    }
    return fail(u"ungültige Auszeichnung nach „<!“"_s);
}

bool PropertyListReader::comment()
{
    // The search starts after "<!--"; the first "--" found has to be followed by '>', so "<!-- a
    // -- b -->" fails at the first "--".
    const qsizetype close = find("--", 4);
    if (close < 0 || !need(close + 3))
        return fail(premature());
    if (cur_[close + 2] != '>')
        return failAt(u"„--“ im Kommentar"_s, close);
    // Only the body between "<!--" and "--" is checked for valid UTF-8 and allowed characters.
    if (!validChars(4, close))
        return false;
    cur_ += close + 3;
    return true;
}

bool PropertyListReader::cdata(Text mode)
{
    const qsizetype close = find("]]>", 9);
    if (close < 0)
        return fail(premature());
    if (!validChars(9, close))
        return false;
    const char* const begin = cur_ + 9;
    const char* const end = cur_ + close;
    if (mode == Text::collect) {
        // validChars has just recorded in lastAscii_ whether the CDATA body was ASCII, so one
        // non-ASCII section clears textAscii_ for the whole collected text.
        if (!lastAscii_)
            textAscii_ = false;
        const char* run = begin;
        // Line ends are normalised as in text: for "a\r\nb" the run "a" is kept and the next
        // starts at "\n"; for "a\rb" the lone '\r' is replaced by a copied "\n".
        for (const char* p = begin; p < end; ++p) {
            if (*p != '\r')
                continue;
            keep(run, p);
            if (p + 1 == end || p[1] != '\n')
                keepCopied("\n");
            run = p + 1;
        }
        keep(run, end);
    }
    cur_ = end + 3;
    return true;
}

bool PropertyListReader::processingInstruction()
{
    // name(2) reads the target after "<?" and returns the offset just past it, or a negative value
    // after it has failed.
    const qsizetype targetEnd = name(2);
    if (targetEnd < 0)
        return false;
    // A target spelled xml in any case is reserved; the real declaration was consumed by setUp, so
    // one met here is out of place.
    if (QByteArrayView(cur_ + 2, targetEnd - 2).compare("xml", Qt::CaseInsensitive) == 0)
        return fail(u"XML-Deklaration nicht am Anfang der Datei"_s);
    const qsizetype close = find("?>", targetEnd);
    if (close < 0)
        return fail(premature());
    // Data after the target needs white space before it: "<?pi?>" passes, "<?pi=x?>" fails at the
    // '='.
    if (close != targetEnd && !is(cur_[targetEnd], whiteSpace))
        return failAt(u"ungültige Verarbeitungsanweisung"_s, targetEnd);
    if (!validChars(targetEnd, close))
        return false;
    cur_ += close + 2;
    return true;
}

// A document type declaration is passed over, internal subset included; the entities it may
// declare are not taken up.
bool PropertyListReader::doctype()
{
    cur_ += 9;
    doctypeSeen_ = true;
    // At least one white space must separate "<!DOCTYPE" from the name.
    if (!space())
        return fail(u"fehlerhafte Dokumenttypdeklaration"_s);
    qsizetype i = name(0);
    if (i < 0)
        return false;
    bool subset = false;
    // The loop walks offsets from an unmoved cur_; quoted literals and comments in the internal
    // subset are skipped whole, so a '>', '[' or ']' inside them neither ends the declaration nor
    // opens or closes the subset.
    for (;;) {
        if (!need(i + 1))
            return fail(premature());
        const char c = cur_[i];
        if (c == '"' || c == '\'') {
            const qsizetype close = find(std::string_view(&c, 1), i + 1);
            if (close < 0)
                return fail(premature());
            if (!validChars(i + 1, close))
                return false;
            i = close + 1;
        } else if (subset && c == '<' && need(i + 4) && std::memcmp(cur_ + i, "<!--", 4) == 0) {
            const qsizetype close = find("-->", i + 4);
            if (close < 0)
                return fail(premature());
            if (!validChars(i + 4, close))
                return false;
            i = close + 3;
        } else if (c == '[' && !subset) {
            subset = true;
            ++i;
        } else if (c == ']' && subset) {
            subset = false;
            ++i;
        } else if (c == '>' && !subset) {
            cur_ += i + 1;
            return true;
        } else if (static_cast<unsigned char>(c) >= 0x80) {
            const int length = utf8Length(i);
            if (length <= 0)
                return failAt(length < 0 ? badChar() : badEncoding(), i);
            i += length;
        } else if (static_cast<unsigned char>(c) < 0x20 && !is(c, whiteSpace)) {
            return failAt(badChar(), i);
        } else {
            ++i;
        }
    }
}

// The XML declaration at the start of the file: the version first, then the encoding and
// whether the document stands alone, each at most once and in this order.
bool PropertyListReader::declaration()
{
    // Steps over "<?xml"; setUp has already checked the white space after it.
    cur_ += 5;
    static constexpr std::string_view keys[] = {"version", "encoding", "standalone"};
    std::size_t nextKey = 0;
    const QString malformed = u"fehlerhafte XML-Deklaration"_s;
    for (;;) {
        // Whether white space came first is recorded before the end check, because every
        // pseudo-attribute needs it in front.
        const bool spaced = space();
        if (!need(2))
            return fail(premature());
        if (cur_[0] == '?' && cur_[1] == '>') {
            // A declaration with no version at all, "<?xml ?>", is malformed.
            if (nextKey == 0)
                return fail(malformed);
            cur_ += 2;
            return true;
        }
        const qsizetype keyEnd = name(0);
        if (keyEnd < 0)
            return false;
        const std::string_view key(cur_, static_cast<std::size_t>(keyEnd));
        // Searching only from nextKey enforces order and uniqueness: after encoding (nextKey 2)
        // only standalone can be found, so a repeated or earlier key yields end and fails.
        const auto* const known = std::find(std::begin(keys) + nextKey, std::end(keys), key);
        if (!spaced || known == std::end(keys) || (nextKey == 0 && known != std::begin(keys)))
            return fail(malformed);
        nextKey = static_cast<std::size_t>(known - std::begin(keys)) + 1;
        cur_ += keyEnd;
        space();
        if (!need(1) || *cur_ != '=')
            return fail(malformed);
        ++cur_;
        space();
        if (!need(1) || (*cur_ != '"' && *cur_ != '\''))
            return fail(malformed);
        const char quote = *cur_;
        const qsizetype close = find(std::string_view(&quote, 1), 1);
        if (close < 0)
            return fail(premature());
        const QByteArrayView value(cur_ + 1, close - 1);
        // The version must be "1." with at least one digit after it: "1.0" and "1.10" pass, "1."
        // and "2.0" fail.
        const bool digits = value.size() > 2
            && std::all_of(
                value.begin() + 2, value.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (*known == "version" && !(value.startsWith("1.") && digits))
            return fail(u"nicht unterstützte XML-Version"_s);
        if (*known == "standalone" && value != "yes" && value != "no")
            return fail(malformed);
        cur_ += close + 1;
    }
}

} // namespace velvora
