/*
 * A pull-style XML reader for property-list files. It reads the device in 1 MiB pieces into a
 * reused window and checks well-formedness as it goes: allowed characters, UTF-8 encoding, tag
 * nesting and matching, attributes and references. When a decoder_ is present, each piece is
 * decoded and re-encoded as UTF-8 first, so the scanners only ever see UTF-8. The public calls
 * loop over next() after startCall drops the previous call's text. Element text stays a slice of
 * the window while it is contiguous and moves into copy_ once it is not. room() keeps that slice
 * valid when it shifts or grows the window. The first error sticks: once failed_ is set, next()
 * returns invalid.
 */
#include "library/PropertyListReader.h"

#include "library/PropertyListSyntax.h"

#include <QIODevice>
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace velvora {

using namespace PropertyListSyntax;

namespace {

using namespace Qt::StringLiterals;

// The file is read in pieces of this size into a window that is used over and over: fresh
// memory for every piece would cost a page fault per page, more than reading and parsing it.
constexpr qsizetype chunkSize = qsizetype(1) << 20;
// A property list nests a handful of levels; thousands are a hostile file.
constexpr std::size_t maxDepth = 1024;
// The root element of a property list has one attribute.
constexpr std::size_t maxAttributes = 64;

// This is the Char production of XML 1.0: tab, line feed, carriage return and the listed ranges.
// Other control characters, the surrogates, U+FFFE and U+FFFF are left out.
bool isXmlChar(std::uint32_t c)
{
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF)
        || (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// Writes c as one to four UTF-8 bytes and returns a view into `out`, valid only while `out` lives.
// Example: U+00E9 gives 0xC3 0xA9, that is 0xC0|0x03 then 0x80|0x29.
std::string_view encodeUtf8(std::uint32_t c, std::array<char, 4>& out)
{
    const auto byte
        = [](std::uint32_t v) { return static_cast<char>(static_cast<std::uint8_t>(v)); };
    if (c < 0x80) {
        out[0] = byte(c);
        return {out.data(), 1};
    }
    if (c < 0x800) {
        out[0] = byte(0xC0 | (c >> 6));
        out[1] = byte(0x80 | (c & 0x3F));
        return {out.data(), 2};
    }
    if (c < 0x10000) {
        out[0] = byte(0xE0 | (c >> 12));
        out[1] = byte(0x80 | ((c >> 6) & 0x3F));
        out[2] = byte(0x80 | (c & 0x3F));
        return {out.data(), 3};
    }
    out[0] = byte(0xF0 | (c >> 18));
    out[1] = byte(0x80 | ((c >> 12) & 0x3F));
    out[2] = byte(0x80 | ((c >> 6) & 0x3F));
    out[3] = byte(0x80 | (c & 0x3F));
    return {out.data(), 4};
}

} // namespace

PropertyListReader::PropertyListReader(QIODevice& device)
{
    setUp(device);
}

// Room for `bytes` more at the end of the window. What lies before the current position is
// dropped to make it, unless it belongs to the text being collected; the window grows only
// when that is not enough.
char* PropertyListReader::room(qsizetype bytes)
{
    char* const base = window_.get();
    // When there is enough free room past end_, it is used as it is and nothing moves.
    if (capacity_ - (end_ - base) >= bytes)
        return base + (end_ - base);
    // A collected slice not yet copied must survive the move, so keeping starts at whichever comes
    // first: the slice's start or cur_.
    const bool slice = !copied_ && sliceBegin_ != sliceEnd_;
    const char* const keepFrom = slice ? std::min(sliceBegin_, cur_) : cur_;
    const qsizetype kept = end_ - keepFrom;
    // Line feeds in the dropped bytes are counted now, since failAt counts only what is still in
    // the window.
    droppedLines_ += std::count(static_cast<const char*>(base), keepFrom, '\n');
    char* target = base;
    if (capacity_ - kept < bytes) {
        // The new size at least doubles and holds the kept bytes plus at least one chunk. Example:
        // capacity 1 MiB, 900 KiB kept and 1 MiB asked gives max(2 MiB, 1.9 MiB) = 2 MiB.
        const qsizetype capacity = std::max(capacity_ * 2, kept + std::max(bytes, chunkSize));
        auto larger = std::make_unique_for_overwrite<char[]>(static_cast<std::size_t>(capacity));
        target = larger.get();
        if (kept > 0)
            std::memcpy(target, keepFrom, static_cast<std::size_t>(kept));
        window_ = std::move(larger);
        capacity_ = capacity;
    } else if (kept > 0) {
        // memmove is used because the kept bytes and the window's start may overlap.
        std::memmove(target, keepFrom, static_cast<std::size_t>(kept));
    }
    // The slice and cur_ are moved by the same offset as the bytes they point into, so they stay
    // valid after the shift.
    if (slice) {
        sliceBegin_ = target + (sliceBegin_ - keepFrom);
        sliceEnd_ = target + (sliceEnd_ - keepFrom);
    }
    cur_ = target + (cur_ - keepFrom);
    end_ = target + kept;
    return target + kept;
}

bool PropertyListReader::more()
{
    while (!exhausted_ && !failed_) {
        if (!decoder_) {
            char* const at = room(chunkSize);
            // Without a decoder the raw bytes go straight into the window, and the scanners check
            // them as UTF-8.
            const qint64 got = device_->read(at, chunkSize);
            if (got <= 0)
                break;
            end_ += got;
            return true;
        }
        // raw_ is sized to a whole chunk for the read, then cut to what was read, so decode sees
        // only real bytes.
        raw_.resize(chunkSize);
        const qint64 got = device_->read(raw_.data(), chunkSize);
        if (got <= 0)
            break;
        raw_.resize(got);
        // decode() holds back a character split between pieces for its next call, which is why a
        // piece can yield nothing.
        const QString text = decoder_->decode(raw_);
        if (decoder_->hasError())
            return fail(u"ungültige Zeichenkodierung"_s);
        const QByteArray utf8 = text.toUtf8();
        if (utf8.isEmpty())
            continue; // the piece ended inside a character
        std::memcpy(room(utf8.size()), utf8.constData(), static_cast<std::size_t>(utf8.size()));
        end_ += utf8.size();
        return true;
    }
    // A read of zero or less ends input for good; exhausted_ then stops every later read.
    exhausted_ = true;
    return false;
}

bool PropertyListReader::needMore(qsizetype count)
{
    // Reads pieces until `count` unread bytes are there. Returns false when the file ends first,
    // leaving what was read in the window.
    while (end_ - cur_ < count) {
        if (!more())
            return false;
    }
    return true;
}

bool PropertyListReader::failAt(const QString& message, qsizetype at)
{
    if (failed_)
        return false;
    failed_ = true;
    error_ = message;
    const char* const base = window_.get();
    // `at` is an offset from cur_, clamped to end_. The line is the line feeds already dropped
    // plus those before that point, plus one.
    const char* const where = std::min(cur_ + at, end_);
    errorLine_ = droppedLines_ + std::count(base, where, '\n') + 1;
    return false;
}

void PropertyListReader::raiseError(const QString& message)
{
    failed_ = false;
    fail(message);
}

QString PropertyListReader::errorText() const
{
    return u"%1 (Zeile %2)"_s.arg(error_).arg(errorLine_);
}

QByteArrayView PropertyListReader::name() const
{
    // names_ holds the names of all open elements end to end, and nameStarts_ holds where each
    // begins. Example: inside <plist><dict>, names_ is "plistdict" and nameStarts_ is {0, 5}, so
    // this returns "dict".
    if (nameStarts_.empty())
        return {};
    return QByteArrayView(names_).sliced(static_cast<qsizetype>(nameStarts_.back()));
}

QByteArrayView PropertyListReader::text() const
{
    // The view points into the window or into copy_, so it is valid only until the next public
    // call, whose startCall clears it.
    if (copied_)
        return QByteArrayView(copy_);
    return QByteArrayView(sliceBegin_, sliceEnd_ - sliceBegin_);
}

// A text handed out by the last call is no longer needed and may leave the window.
void PropertyListReader::startCall()
{
    sliceBegin_ = sliceEnd_ = nullptr;
    copy_.clear();
    copied_ = false;
    textAscii_ = true;
}

bool PropertyListReader::readNextStartElement()
{
    startCall();
    return next(Text::skip) == Token::start;
}

void PropertyListReader::skipCurrentElement()
{
    startCall();
    // Depth starts at 1 because the current element is already open. The element's own end brings
    // it to 0. The end of the file or an error stops the loop early.
    for (std::size_t depth = 1; depth > 0;) {
        switch (next(Text::skip)) {
        case Token::start:
            ++depth;
            break;
        case Token::end:
            --depth;
            break;
        case Token::endOfDocument:
        case Token::invalid:
            return;
        }
    }
}

bool PropertyListReader::readElementText()
{
    startCall();
    for (std::size_t depth = 1;;) {
        // Only the element's own text counts; a nested element is passed over.
        switch (next(depth == 1 ? Text::collect : Text::skip)) {
        case Token::start:
            ++depth;
            break;
        case Token::end:
            // The end at depth 1 closes the element itself, and text() then gives what was
            // collected.
            if (--depth == 0)
                return true;
            break;
        case Token::endOfDocument:
        case Token::invalid:
            return false;
        }
    }
}

void PropertyListReader::readToEnd()
{
    startCall();
    for (;;) {
        const Token token = next(Text::skip);
        if (token == Token::endOfDocument || token == Token::invalid)
            return;
    }
}

PropertyListReader::Token PropertyListReader::next(Text mode)
{
    if (failed_)
        return Token::invalid;
    // A self-closing tag was returned as a start. Its end is returned now and its name dropped,
    // before any more input is read.
    if (pendingEnd_) {
        pendingEnd_ = false;
        names_.resize(nameStarts_.back());
        nameStarts_.pop_back();
        return Token::end;
    }
    for (;;) {
        // Outside the root only white space is scanned. Inside an element, character data is
        // scanned up to the next markup, and kept in collect mode.
        if (!(nameStarts_.empty() ? scanOutside() : scanText(mode)))
            return Token::invalid;
        // Reaching the end is normal only when no element is open and a root was seen; otherwise
        // the file stopped too early.
        if (cur_ == end_) {
            if (nameStarts_.empty() && rootSeen_)
                return Token::endOfDocument;
            fail(premature());
            return Token::invalid;
        }
        if (!need(2)) {
            fail(premature());
            return Token::invalid;
        }
        // The byte after '<' tells the markup kind: '/' an end tag, '!' markup such as a comment
        // or a document type, '?' a processing instruction, anything else a start tag. The '!' and
        // '?' cases return no token, so the loop scans on.
        switch (cur_[1]) {
        case '/':
            return endTag() ? Token::end : Token::invalid;
        case '!':
            if (!markup(mode))
                return Token::invalid;
            break;
        case '?':
            if (!processingInstruction())
                return Token::invalid;
            break;
        default:
            return startTag() ? Token::start : Token::invalid;
        }
    }
}

// Before and after the root element only white space may stand between the markup.
bool PropertyListReader::scanOutside()
{
    for (;;) {
        while (cur_ < end_ && is(*cur_, whiteSpace))
            ++cur_;
        if (cur_ < end_) {
            if (*cur_ == '<')
                return true;
            return fail(
                rootSeen_ ? u"Inhalt nach dem Ende des Dokuments"_s : u"Starttag erwartet"_s);
        }
        // At the end of the file this returns true with cur_ at end_, which next() then judges.
        if (!more())
            return true;
    }
}

// Character data up to the next markup or the end of the file.
bool PropertyListReader::scanText(Text mode)
{
    const bool collect = mode == Text::collect;
    for (;;) {
        const char* run = cur_;
        // A run of plain characters, as classified by PropertyListSyntax, is passed in one step
        // and kept as one piece. Only the byte that stops the run needs checking.
        while (run < end_ && is(*run, plainText))
            ++run;
        if (collect)
            keep(cur_, run);
        cur_ = run;
        // At the window's end more is read and the scan goes on, so a text may span pieces.
        if (cur_ == end_) {
            if (!more())
                return true;
            continue;
        }
        const auto c = static_cast<unsigned char>(*cur_);
        if (c == '<')
            return true;
        if (c == '&') {
            if (!reference(mode))
                return false;
        } else if (c == '\r') {
            // A line end is one line feed, whichever way the file writes it.
            const bool pair = need(2) && cur_[1] == '\n';
            if (collect && !pair)
                keepCopied("\n");
            ++cur_;
        } else if (c == ']') {
            // Only "]]>" is refused; a single ']' is ordinary text.
            if (need(3) && cur_[1] == ']' && cur_[2] == '>')
                return fail(u"„]]>“ ist im Text nicht erlaubt"_s);
            if (collect)
                keep(cur_, cur_ + 1);
            ++cur_;
        } else if (c >= 0x80) {
            // A byte from 0x80 up must start a valid UTF-8 sequence of an allowed character. The
            // whole sequence is kept, and the text is marked as not ASCII.
            const int length = utf8Length(0);
            if (length <= 0)
                return fail(length < 0 ? badChar() : badEncoding());
            if (collect) {
                keep(cur_, cur_ + length);
                textAscii_ = false;
            }
            cur_ += length;
        } else {
            // Any other byte below 0x80 that plainText does not cover is refused.
            return fail(badChar());
        }
    }
}

// An entity or character reference at "&".
bool PropertyListReader::reference(Text mode)
{
    // byte(i) reads ahead through need() and gives '\0' past the end of the file. No check below
    // accepts '\0', so a cut reference fails instead of reading out of range.
    const auto byte = [&](qsizetype i) { return need(i + 1) ? cur_[i] : '\0'; };
    std::uint32_t code = 0;
    qsizetype i = 1;
    if (byte(1) == '#') {
        const bool hex = byte(2) == 'x';
        i = hex ? 3 : 2;
        const qsizetype first = i;
        for (;; ++i) {
            const char c = byte(i);
            int digit = -1;
            if (c >= '0' && c <= '9')
                digit = c - '0';
            else if (hex && c >= 'a' && c <= 'f')
                digit = c - 'a' + 10;
            else if (hex && c >= 'A' && c <= 'F')
                digit = c - 'A' + 10;
            if (digit < 0)
                break;
            // Clamping at 0x110000, one past the last code point, keeps long digit runs from
            // overflowing, and such a value still fails isXmlChar. Example: "&#x41;" gives 0x41,
            // while "&#99999999999;" stays at 0x110000 and is refused.
            code = std::min<std::uint32_t>(
                code * (hex ? 16 : 10) + static_cast<std::uint32_t>(digit), 0x110000);
        }
        if (i == first || byte(i) != ';' || !isXmlChar(code))
            return fail(u"ungültiger Zeichenverweis"_s);
    } else {
        // Entity names are scanned to at most 32 bytes. A longer one leaves i at 33 on a name
        // character, which then fails the ';' check.
        while (i <= 32 && is(byte(i), nameChar))
            ++i;
        // The first character must also be a name start, which the loop above did not check.
        if (i == 1 || byte(i) != ';' || !is(cur_[1], nameStart))
            return fail(u"„&“ ohne gültigen Verweis"_s);
        const std::string_view entity(cur_ + 1, static_cast<std::size_t>(i - 1));
        static constexpr std::pair<std::string_view, char> predefined[]
            = {{"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
        const auto* const found = std::find_if(std::begin(predefined), std::end(predefined),
            [&](const auto& known) { return known.first == entity; });
        if (found == std::end(predefined) && doctypeSeen_) {
            // The document type may declare it outside the file, which is not read: like
            // QXmlStreamReader, the reference stands for nothing.
            cur_ += i + 1;
            if (mode == Text::collect)
                keepCopied({});
            return true;
        }
        if (found == std::end(predefined))
            return fail(u"unbekannte Entität „&%1;“"_s.arg(
                QString::fromUtf8(entity.data(), static_cast<qsizetype>(entity.size()))));
        // A predefined entity's character is ASCII, so from here on it takes the same path as a
        // character reference.
        code = static_cast<unsigned char>(found->second);
    }
    // i is the offset of ';', so i + 1 steps past the whole reference.
    cur_ += i + 1;
    if (mode == Text::collect) {
        std::array<char, 4> bytes{};
        // The character a reference stands for is not in the window, so keepCopied switches the
        // text to copy_.
        keepCopied(encodeUtf8(code, bytes));
        if (code >= 0x80)
            textAscii_ = false;
    }
    return true;
}

// The length of the UTF-8 sequence `at` bytes after the current position; 0 when it is
// malformed, -1 when it encodes a character that XML does not allow.
int PropertyListReader::utf8Length(qsizetype at)
{
    const auto b0 = static_cast<unsigned char>(cur_[at]);
    int length = 0;
    std::uint32_t code = 0;
    // Lead bytes 0x80 to 0xC1 and 0xF5 up cannot start a valid sequence and give 0 at once.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
        code = b0 & 0x1Fu;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        code = b0 & 0x0Fu;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        code = b0 & 0x07u;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the file counts as malformed.
    if (!need(at + length))
        return 0;
    for (int k = 1; k < length; ++k) {
        const auto b = static_cast<unsigned char>(cur_[at + k]);
        if ((b & 0xC0) != 0x80)
            return 0;
        code = (code << 6) | (b & 0x3Fu);
    }
    // Overlong three- and four-byte forms, values past U+10FFFF and surrogates are malformed. A
    // well-formed sequence for a character that XML excludes, such as U+FFFE, gives -1 instead.
    if ((length == 3 && code < 0x800) || (length == 4 && code < 0x10000) || code > 0x10FFFF
        || (code >= 0xD800 && code <= 0xDFFF))
        return 0;
    return isXmlChar(code) ? length : -1;
}

// Whether the bytes of markup (a comment, an attribute value, ...) between two offsets from
// the current position, all of them read already, are characters that XML allows.
bool PropertyListReader::validChars(qsizetype from, qsizetype to)
{
    bool ascii = true;
    for (qsizetype i = from; i < to;) {
        const auto c = static_cast<unsigned char>(cur_[i]);
        if (c >= 0x80) {
            const int length = utf8Length(i);
            if (length <= 0)
                return failAt(length < 0 ? badChar() : badEncoding(), i);
            i += length;
            ascii = false;
        } else if (c < 0x20 && !is(static_cast<char>(c), whiteSpace)) {
            return failAt(badChar(), i);
        } else {
            ++i;
        }
    }
    // lastAscii_ tells the caller whether the checked range held only ASCII.
    lastAscii_ = ascii;
    return true;
}

void PropertyListReader::keep(const char* from, const char* to)
{
    if (from == to)
        return;
    // Text stays a slice of the window while each new piece starts where the last one ended. The
    // first gap copies the slice into copy_, which then takes every later piece. Example: [10,20)
    // then [20,25) grows the slice to [10,25); then [26,30) copies it and appends.
    if (copied_) {
        copy_.append(from, to);
    } else if (sliceBegin_ == sliceEnd_) {
        sliceBegin_ = from;
        sliceEnd_ = to;
    } else if (sliceEnd_ == from) {
        sliceEnd_ = to;
    } else {
        copy_.assign(sliceBegin_, sliceEnd_);
        copy_.append(from, to);
        copied_ = true;
    }
}

void PropertyListReader::keepCopied(std::string_view bytes)
{
    // Bytes not in the window force any slice into copy_ first, so the pieces keep their order.
    if (!copied_) {
        copy_.assign(sliceBegin_, sliceEnd_);
        copied_ = true;
    }
    copy_.append(bytes);
}

// The offset past the name that starts `from` bytes after the current position; -1 on an
// error.
qsizetype PropertyListReader::name(qsizetype from)
{
    if (!need(from + 1)) {
        fail(premature());
        return -1;
    }
    if (!is(cur_[from], nameStart)) {
        failAt(u"ungültiger Name"_s, from);
        return -1;
    }
    qsizetype i = from;
    // An ASCII name character takes one byte, and a byte from 0x80 up must start a valid UTF-8
    // sequence, which is stepped over whole. need() lets a name run across pieces.
    while (need(i + 1) && is(cur_[i], nameChar)) {
        if (static_cast<unsigned char>(cur_[i]) < 0x80) {
            ++i;
            continue;
        }
        const int length = utf8Length(i);
        if (length <= 0) {
            failAt(length < 0 ? badChar() : badEncoding(), i);
            return -1;
        }
        i += length;
    }
    return i;
}

bool PropertyListReader::space()
{
    bool any = false;
    while (need(1) && is(*cur_, whiteSpace)) {
        ++cur_;
        any = true;
    }
    return any;
}

bool PropertyListReader::startTag()
{
    // A second element at the top level is refused, since a document has one root.
    if (nameStarts_.empty() && rootSeen_)
        return fail(u"Inhalt nach dem Ende des Dokuments"_s);
    // The depth bound keeps names_ and nameStarts_ from growing without limit on a deeply nested
    // file.
    if (nameStarts_.size() >= maxDepth)
        return fail(u"zu tief verschachtelt"_s);
    const qsizetype nameEnd = name(1);
    if (nameEnd < 0)
        return false;
    nameStarts_.push_back(names_.size());
    names_.append(cur_ + 1, cur_ + nameEnd);
    rootSeen_ = true;
    cur_ += nameEnd;
    // attributes_ holds only this tag's attribute names, for the duplicate check.
    attributes_.clear();
    for (;;) {
        const bool spaced = space();
        if (!need(1))
            return fail(premature());
        if (*cur_ == '>') {
            ++cur_;
            return true;
        }
        if (*cur_ == '/') {
            if (!need(2))
                return fail(premature());
            if (cur_[1] != '>')
                return fail(u"„>“ erwartet"_s);
            cur_ += 2;
            pendingEnd_ = true;
            return true;
        }
        // Each attribute must follow the element name or the previous value after white space, as
        // in <a x="1" y="2">.
        if (!spaced)
            return fail(u"Leerraum vor einem Attribut erwartet"_s);
        const qsizetype attributeEnd = name(0);
        if (attributeEnd < 0)
            return false;
        std::string attribute(cur_, cur_ + attributeEnd);
        if (std::find(attributes_.cbegin(), attributes_.cend(), attribute) != attributes_.cend())
            return fail(u"Attribut „%1“ doppelt"_s.arg(QString::fromStdString(attribute)));
        // Each new attribute is compared with all before it: a hostile tag with many of them
        // would take quadratic time.
        if (attributes_.size() >= maxAttributes)
            return fail(u"zu viele Attribute"_s);
        attributes_.push_back(std::move(attribute));
        cur_ += attributeEnd;
        space();
        if (!need(1))
            return fail(premature());
        if (*cur_ != '=')
            return fail(u"„=“ erwartet"_s);
        ++cur_;
        space();
        if (!need(1))
            return fail(premature());
        const char quote = *cur_;
        if (quote != '"' && quote != '\'')
            return fail(u"Attributwert in Anführungszeichen erwartet"_s);
        ++cur_;
        // The value runs to the next quote of the same kind, so the other kind of quote may appear
        // inside it.
        for (;;) {
            if (!need(1))
                return fail(premature());
            const char c = *cur_;
            if (c == quote) {
                ++cur_;
                break;
            }
            if (c == '<')
                return fail(u"„<“ in einem Attributwert"_s);
            if (c == '&') {
                // References in a value are checked but not kept, since only attribute names are
                // stored.
                if (!reference(Text::skip))
                    return false;
                continue;
            }
            if (static_cast<unsigned char>(c) >= 0x80) {
                const int length = utf8Length(0);
                if (length <= 0)
                    return fail(length < 0 ? badChar() : badEncoding());
                cur_ += length;
                continue;
            }
            if (static_cast<unsigned char>(c) < 0x20 && !is(c, whiteSpace))
                return fail(badChar());
            ++cur_;
        }
    }
}

bool PropertyListReader::endTag()
{
    const qsizetype nameEnd = name(2);
    if (nameEnd < 0)
        return false;
    const QByteArrayView closing(cur_ + 2, nameEnd - 2);
    if (nameStarts_.empty())
        return fail(u"Endtag </%1> ohne Starttag"_s.arg(QString::fromUtf8(closing)));
    // The end tag must repeat the open element's name byte for byte.
    if (closing != name())
        return fail(u"Endtag </%1> passt nicht zu <%2>"_s.arg(
            QString::fromUtf8(closing), QString::fromUtf8(name())));
    cur_ += nameEnd;
    space();
    if (!need(1))
        return fail(premature());
    if (*cur_ != '>')
        return fail(u"„>“ erwartet"_s);
    ++cur_;
    // The name's bytes and its offset are dropped, which makes the parent the current element.
    names_.resize(nameStarts_.back());
    nameStarts_.pop_back();
    return true;
}

// The offset of the next `pattern` at or after `from`; -1 when the file ends first.
qsizetype PropertyListReader::find(std::string_view pattern, qsizetype from)
{
    for (;;) {
        // The search covers only what has been read so far, from `from` to end_.
        const std::string_view data(cur_ + from, static_cast<std::size_t>(end_ - cur_ - from));
        const std::size_t at = data.find(pattern);
        if (at != std::string_view::npos)
            return from + static_cast<qsizetype>(at);
        // A pattern cut in two by the end of what was read is found in the next round.
        from = std::max(from, end_ - cur_ - static_cast<qsizetype>(pattern.size()) + 1);
        if (!more())
            return -1;
    }
}

} // namespace velvora
