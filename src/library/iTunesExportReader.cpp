#include "library/iTunesExportReader.h"

#include "core/Numeric.h"

#include <QFile>
#include <QStringDecoder>
#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <exception>
#include <expat.h>
#include <limits>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velvora::itunesexport {

namespace {

using namespace Qt::StringLiterals;

// The keys of a track entry that matter here; everything else is skipped.
enum class Key {
    other,
    persistentID,
    trackID,
    name,
    artist,
    album,
    totalTime,
    year,
    comments,
    kind,
    location,
    trackType,
    notSongFlag, // podcast, movie, TV show, music video, video, iTunes U, voice memo
};

Key classify(QByteArrayView key)
{
    static constexpr std::pair<std::string_view, Key> keys[] = {
        {"Persistent ID", Key::persistentID},
        {"Track ID", Key::trackID},
        {"Name", Key::name},
        {"Artist", Key::artist},
        {"Album", Key::album},
        {"Total Time", Key::totalTime},
        {"Year", Key::year},
        {"Comments", Key::comments},
        {"Kind", Key::kind},
        {"Location", Key::location},
        {"Track Type", Key::trackType},
        {"Podcast", Key::notSongFlag},
        {"Movie", Key::notSongFlag},
        {"TV Show", Key::notSongFlag},
        {"Music Video", Key::notSongFlag},
        {"Has Video", Key::notSongFlag},
        {"iTunes U", Key::notSongFlag},
        {"Voice Memo", Key::notSongFlag},
        // An Apple Music song that is only in playlists, not in the user's library.
        {"Playlist Only", Key::notSongFlag},
    };
    // Most keys of an entry are none of these; the length test settles nearly all of them.
    for (const auto& [text, k] : keys) {
        if (key.size() == static_cast<qsizetype>(text.size()) && key == QByteArrayView(text))
            return k;
    }
    return Key::other;
}

// Without the white space that QStringView::trimmed takes off an ASCII text.
QByteArrayView trimmedAscii(QByteArrayView text)
{
    const auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (!text.isEmpty() && space(text.front()))
        text = text.sliced(1);
    while (!text.isEmpty() && space(text.back()))
        text.chop(1);
    return text;
}

bool isAscii(QByteArrayView text)
{
    return std::all_of(
        text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

char16_t codeUnit(char c)
{
    return static_cast<unsigned char>(c);
}
char16_t codeUnit(QChar c)
{
    return c.unicode();
}

// The value of 1 to 16 hexadecimal digits, read from bytes or from a decoded text alike.
template <typename Digits> std::optional<std::uint64_t> hexValue(Digits digits)
{
    if (digits.isEmpty() || digits.size() > 16)
        return std::nullopt;
    std::uint64_t value = 0;
    for (const auto c : digits) {
        const int digit = hexDigitValue(codeUnit(c));
        if (digit < 0)
            return std::nullopt;
        value = (value << 4) | static_cast<std::uint64_t>(digit);
    }
    return value;
}

// A decimal number as QStringView::toLongLong reads it; 0 when it is none.
qint64 integer(QByteArrayView text)
{
    const QByteArrayView digits = trimmedAscii(text);
    if (!digits.isEmpty() && digits.size() <= 18
        && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        qint64 value = 0;
        for (const char c : digits)
            value = value * 10 + (c - '0');
        return value;
    }
    return QStringView(QString::fromUtf8(text)).trimmed().toLongLong();
}

// Expat's memory, counted: it is part of what a read costs, and what expat may keep besides its
// input buffer is limited to what the export has fed it, so that a hostile export (a flood of
// distinct names or declarations) is refused before it costs more memory than it has bytes.
class ParserMemory final {
public:
    // A document never needs more names, open elements and declarations than it has bytes;
    // the allowance covers what expat keeps at any size.
    static constexpr std::uint64_t allowance = std::uint64_t(1) << 20;

    ParserMemory()
        : previous_(current)
    {
        current = this;
    }
    ~ParserMemory() { current = previous_; }
    ParserMemory(const ParserMemory&) = delete;
    ParserMemory& operator=(const ParserMemory&) = delete;

    static const XML_Memory_Handling_Suite suite;

    void fed(std::uint64_t bytes) { fed_ = bytes; }
    // The texts that the reader collects count with the parser's memory.
    void texts(std::size_t bytes)
    {
        texts_ = bytes;
        notePeak(0);
    }
    [[nodiscard]] std::size_t peak() const { return peak_; }
    [[nodiscard]] bool refused() const { return refused_; }

    // Expat's input buffer is counted by what is in it, not by its size: expat doubles it when
    // a token outgrows it, and a large block costs memory only where it has been written. While
    // one of these lives, what expat allocates is that buffer; `given` is the room it returned.
    class ForBuffer final {
    public:
        explicit ForBuffer(ParserMemory& memory)
            : memory_(memory)
        {
            memory_.forBuffer_ = true;
        }
        ~ForBuffer() { memory_.forBuffer_ = false; }
        ForBuffer(const ForBuffer&) = delete;
        ForBuffer& operator=(const ForBuffer&) = delete;

        void given(const char* room)
        {
            if (!memory_.newBlock_)
                return;
            // What expat carried over from the old block, which was freed only after the copy.
            const auto carried = static_cast<std::size_t>(room - memory_.newBlock_);
            memory_.notePeak(memory_.oldBlockUsed_ + carried);
            memory_.block_ = memory_.newBlock_;
            memory_.blockUsed_ = carried;
            memory_.newBlock_ = nullptr;
            memory_.oldBlockUsed_ = 0;
        }

    private:
        ParserMemory& memory_;
    };
    // Bytes were read into the input buffer up to `end`.
    void filled(const char* end)
    {
        blockUsed_ = std::max(blockUsed_, static_cast<std::size_t>(end - block_));
        notePeak(0);
    }

private:
    // In front of every block: expat's free() does not say how large the block was.
    struct alignas(std::max_align_t) Header {
        std::size_t size;
        bool buffer;
    };

    // Expat's allocator takes no context: the memory of the parser that the calling thread
    // works with is found through this.
    static thread_local ParserMemory* current;

    static void* allocate(std::size_t size) { return reallocate(nullptr, size); }
    static void* reallocate(void* block, std::size_t size)
    {
        ParserMemory* const memory = current;
        Header* const old = block ? static_cast<Header*>(block) - 1 : nullptr;
        const std::size_t before = old ? old->size : 0;
        const bool buffer = old ? old->buffer : memory && memory->forBuffer_;
        if (size > std::numeric_limits<std::size_t>::max() - sizeof(Header))
            return nullptr;
        if (memory && !buffer && memory->other_ - before + size > allowance + memory->fed_) {
            memory->refused_ = true;
            return nullptr;
        }
        auto* const header = static_cast<Header*>(std::realloc(old, sizeof(Header) + size));
        if (!header)
            return nullptr;
        header->size = size;
        header->buffer = buffer;
        if (memory && buffer) {
            memory->newBlock_ = reinterpret_cast<const char*>(header + 1);
        } else if (memory) {
            memory->other_ += size - before;
            memory->notePeak(0);
        }
        return header + 1;
    }
    static void release(void* block)
    {
        if (!block)
            return;
        Header* const header = static_cast<Header*>(block) - 1;
        if (ParserMemory* const memory = current) {
            if (!header->buffer) {
                memory->other_ -= header->size;
            } else if (block == memory->block_) {
                memory->oldBlockUsed_ = memory->blockUsed_;
                memory->block_ = nullptr;
                memory->blockUsed_ = 0;
            }
        }
        std::free(header);
    }

    void notePeak(std::size_t extra)
    {
        peak_ = std::max(peak_, other_ + blockUsed_ + texts_ + extra);
    }

    ParserMemory* previous_;
    std::uint64_t fed_ = 0;
    std::size_t other_ = 0;
    std::size_t texts_ = 0;
    std::size_t peak_ = 0;
    const char* block_ = nullptr; // expat's input buffer
    std::size_t blockUsed_ = 0; // how far into it bytes were written
    const char* newBlock_ = nullptr; // the one that replaces it
    std::size_t oldBlockUsed_ = 0; // the one that it replaced
    bool forBuffer_ = false;
    bool refused_ = false;
};

thread_local ParserMemory* ParserMemory::current = nullptr;
const XML_Memory_Handling_Suite ParserMemory::suite
    = {&ParserMemory::allocate, &ParserMemory::reallocate, &ParserMemory::release};

// Where the reader stands in the property list.
enum class Scope : std::uint8_t {
    root, // <plist>
    top, // its dictionary
    tracks, // the "Tracks" dictionary
    entry, // one track entry
    key, // a <key>, whose text is collected
    value, // the value of a field that is kept, whose text is collected
    skipped, // anything else: expat checks it, nothing of it is kept
};

struct Level {
    Scope scope = Scope::skipped;
    bool awaitingValue = false; // a dictionary: a key was read, its value comes next
    bool tracksKey = false; // the top dictionary: that key was "Tracks"
    bool sawChild = false; // the root: its dictionary has come
    Key key = Key::other; // a track entry: the key that was read
    std::string name; // for messages; cut short
};

// Names and other bits of the document quoted in messages are cut short.
constexpr std::size_t quotedBytes = 64;
// A property list nests a handful of levels deep.
constexpr std::size_t maxDepth = 1024;
// A key that is longer than this is none of those that matter.
constexpr std::size_t maxKeyBytes = 32;
// Ids, numbers and the track type are short; a longer text is none of them.
constexpr std::size_t maxShortValueBytes = 1024;
// The file is fed to expat in pieces of this size, so that memory does not grow with the file.
constexpr std::size_t pieceBytes = std::size_t(64) << 10;
// A long text goes into its field in steps of this size.
constexpr std::size_t textStepBytes = std::size_t(64) << 10;
// Expat's limit on what entities may add, tightened: a kept text costs two bytes for every
// byte of UTF-8 and must not cost the library's memory more than three times the export.
constexpr float maxAmplification = 1.5F;

QString excerpt(std::string_view bytes)
{
    return QString::fromUtf8(bytes.substr(0, quotedBytes));
}

// Whether `bytes` starts with a sequence that is not UTF-8 (a character that XML does not allow
// may well be UTF-8).
bool startsWithInvalidUtf8(std::string_view bytes)
{
    if (bytes.empty())
        return false;
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80)
        return false;
    std::size_t length = 0;
    unsigned char low = 0x80; // the range of the second byte
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return true;
    }
    if (bytes.size() < length || byte(1) < low || byte(1) > high)
        return true;
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xBF)
            return true;
    }
    return false;
}

// A name in the document from `bytes` on, up to what ends it.
std::string_view nameAt(std::string_view bytes, std::string_view enders)
{
    const std::size_t end = bytes.find_first_of(enders);
    return bytes.substr(0, std::min(end, quotedBytes));
}

} // namespace

// Streams the export through expat: only the "Tracks" dictionary is looked at, everything else
// is passed over but still has to be well-formed. Only the texts of the fields that a song
// keeps are collected; keys and short values are collected up to a few bytes, all else not.
class ExportReader::State final {
public:
    explicit State(Deliver deliver)
        : deliver_(std::move(deliver))
        , parser_(XML_ParserCreate_MM(nullptr, &ParserMemory::suite, nullptr))
    {
        if (!parser_)
            throw std::bad_alloc();
        XML_SetUserData(parser_, this);
        XML_SetElementHandler(parser_, &State::onStart, &State::onEnd);
        XML_SetCharacterDataHandler(parser_, &State::onText);
        XML_SetSkippedEntityHandler(parser_, &State::onSkippedEntity);
        XML_SetExternalEntityRefHandler(parser_, &State::onExternalEntity);
        XML_SetExternalEntityRefHandlerArg(parser_, this);
        XML_SetBillionLaughsAttackProtectionMaximumAmplification(parser_, maxAmplification);
        levels_.reserve(16);
    }
    ~State() { XML_ParserFree(parser_); }
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    // Reads the whole file; why it is refused, if it is. An exception of `deliver` is passed on.
    [[nodiscard]] std::optional<QString> read(QFile& file, ReadCost& cost)
    {
        // Expat checks the amplification only once what it has produced passes a threshold,
        // 8 MiB unless told, so a small export could fill many times its size unchecked. Up to
        // the limit times the export's size the rule holds however the text came about, and
        // beyond it the limit is broken already: the check starts there, not earlier, where an
        // entity early in a file would seem to multiply an export that all in all does not.
        XML_SetBillionLaughsAttackProtectionActivationThreshold(parser_,
            static_cast<unsigned long long>(maxAmplification * static_cast<double>(file.size())));
        std::optional<QString> failure = feed(file, cost);
        cost.peakBytesHeld = memory_.peak();
        if (error_)
            std::rethrow_exception(error_);
        return failure;
    }

private:
    std::optional<QString> feed(QFile& file, ReadCost& cost)
    {
        std::uint64_t pending = 0; // the bytes of a token that the last piece cut in two
        for (;;) {
            // Expat goes over a cut token again from its start with every piece, so a token of
            // hundreds of megabytes (a comment) would cost time with the square of its size:
            // pieces that grow with the token keep that linear.
            const auto bytes = static_cast<int>(std::clamp<std::uint64_t>(
                pending, pieceBytes, std::uint64_t(std::numeric_limits<int>::max() / 4)));
            char* buffer = nullptr;
            {
                ParserMemory::ForBuffer forBuffer(memory_);
                buffer = static_cast<char*>(XML_GetBuffer(parser_, bytes));
                if (!buffer)
                    return parserError(cost.fileBytes);
                forBuffer.given(buffer);
            }
            const qint64 got = file.read(buffer, bytes);
            if (got < 0)
                return u"die Datei konnte nicht gelesen werden: %1"_s.arg(file.errorString());
            memory_.filled(buffer + got);
            if (cost.fileBytes == 0 && got >= 2)
                utf16_ = looksLikeUtf16(reinterpret_cast<const unsigned char*>(buffer));
            cost.fileBytes += static_cast<std::uint64_t>(got);
            cost.bytesScanned += pending + static_cast<std::uint64_t>(got);
            memory_.fed(cost.fileBytes);
            const bool last = got == 0;
            if (XML_ParseBuffer(parser_, static_cast<int>(got), last) != XML_STATUS_OK) {
                if (stopped_ && !failure_)
                    return std::nullopt;
                return failure_ ? *failure_ : parserError(cost.fileBytes);
            }
            if (last)
                return std::nullopt;
            const XML_Index at = XML_GetCurrentByteIndex(parser_);
            pending = at >= 0 && static_cast<std::uint64_t>(at) < cost.fileBytes
                ? cost.fileBytes - static_cast<std::uint64_t>(at)
                : 0;
        }
    }

    static bool looksLikeUtf16(const unsigned char* start)
    {
        return (start[0] == 0xFF && start[1] == 0xFE) || (start[0] == 0xFE && start[1] == 0xFF)
            || (start[0] == '<' && start[1] == 0) || (start[0] == 0 && start[1] == '<');
    }

    // Expat is C: an exception must not pass through it. One ends the read instead and is
    // passed on once expat has returned.
    template <typename Step> static void guarded(void* data, Step step)
    {
        auto& reader = *static_cast<State*>(data);
        if (reader.stopped_)
            return; // expat may call on for a moment after it was stopped
        try {
            step(reader);
        } catch (...) {
            reader.error_ = std::current_exception();
            reader.stop();
        }
    }

    static void XMLCALL onStart(void* data, const XML_Char* name, const XML_Char** /*attributes*/)
    {
        guarded(data, [&](State& reader) { reader.start(name); });
    }
    static void XMLCALL onEnd(void* data, const XML_Char* /*name*/)
    {
        guarded(data, [](State& reader) { reader.end(); });
    }
    static void XMLCALL onText(void* data, const XML_Char* text, int length)
    {
        if (static_cast<State*>(data)->collect_ == Collect::nothing)
            return; // the common case, kept short
        guarded(data, [&](State& reader) {
            reader.text(std::string_view(text, static_cast<std::size_t>(length)));
        });
    }
    // An entity that the document type may define outside the file, which is never read: left
    // out, it would change a song's data without a word.
    static void XMLCALL onSkippedEntity(void* data, const XML_Char* name, int parameterEntity)
    {
        if (!parameterEntity) {
            guarded(data, [&](State& reader) {
                reader.fail(u"unbekannte Entität „&%1;“"_s.arg(excerpt(name)));
            });
        }
    }
    // Files named by the export are never read as part of it.
    static int XMLCALL onExternalEntity(XML_Parser data, const XML_Char* context,
        const XML_Char* /*base*/, const XML_Char* /*systemId*/, const XML_Char* /*publicId*/)
    {
        guarded(data, [&](State& reader) { reader.externalEntity_ = context ? context : ""; });
        return XML_STATUS_ERROR;
    }

    void stop()
    {
        stopped_ = true;
        XML_StopParser(parser_, XML_FALSE);
    }

    void fail(const QString& message)
    {
        failure_ = u"%1 (Zeile %2)"_s.arg(message).arg(XML_GetCurrentLineNumber(parser_));
        stop();
    }

    void push(Scope scope, std::string_view name)
    {
        Level& level = levels_.emplace_back();
        level.scope = scope;
        level.name.assign(name.substr(0, quotedBytes));
    }

    void start(std::string_view name)
    {
        if (levels_.size() >= maxDepth)
            return fail(u"zu tief verschachtelt"_s);
        if (levels_.empty()) {
            if (name != "plist")
                return fail(u"kein Property-List-Dokument"_s);
            return push(Scope::root, name);
        }
        Level& parent = levels_.back();
        switch (parent.scope) {
        case Scope::root:
            if (parent.sawChild) // what follows the top dictionary is passed over
                return push(Scope::skipped, name);
            parent.sawChild = true;
            if (name != "dict")
                return fail(u"die Property-List enthält kein Wörterbuch"_s);
            return push(Scope::top, name);
        case Scope::top:
        case Scope::tracks:
        case Scope::entry:
            return parent.awaitingValue ? startValue(parent, name) : startKey(name);
        case Scope::key:
        case Scope::value:
        case Scope::skipped:
            // Elements inside a text are passed over with their own text.
            return push(Scope::skipped, name);
        }
    }

    void startKey(std::string_view name)
    {
        if (name != "key")
            return fail(u"Schlüssel erwartet, <%1> gefunden"_s.arg(excerpt(name)));
        push(Scope::key, name);
        shortText_.clear();
        tooLong_ = false;
        collect_ = Collect::key;
    }

    void startValue(Level& dict, std::string_view name)
    {
        dict.awaitingValue = false;
        const bool container = name == "dict" || name == "array";
        if (dict.scope == Scope::top) {
            if (dict.tracksKey && name == "dict") {
                sawTracks_ = true;
                return push(Scope::tracks, name);
            }
            return push(Scope::skipped, name);
        }
        if (dict.scope == Scope::tracks) {
            if (name != "dict") // the entry's number: the entry carries its own ids
                return push(Scope::skipped, name);
            entry_ = Entry{};
            return push(Scope::entry, name);
        }
        const Key key = dict.key;
        if (key == Key::other)
            return push(Scope::skipped, name);
        if (key == Key::notSongFlag) {
            if (name == "true")
                entry_.notSong = true;
            return push(Scope::skipped, name);
        }
        valueKey_ = key;
        shortText_.clear();
        tooLong_ = false;
        std::optional<QString>* const field = textField(key);
        if (field)
            field->emplace();
        // A container stands for an empty text.
        if (container) {
            finishValue();
            return push(Scope::skipped, name);
        }
        push(Scope::value, name);
        target_ = field ? &**field : nullptr;
        collect_ = field ? Collect::text : Collect::shortText;
    }

    std::optional<QString>* textField(Key key)
    {
        switch (key) {
        case Key::name:
            return &entry_.title;
        case Key::artist:
            return &entry_.artist;
        case Key::album:
            return &entry_.album;
        case Key::comments:
            return &entry_.comment;
        case Key::kind:
            return &entry_.kind;
        case Key::location:
            return &entry_.location;
        default:
            return nullptr;
        }
    }

    void text(std::string_view bytes)
    {
        if (levels_.back().scope != Scope::key && levels_.back().scope != Scope::value)
            return;
        if (collect_ == Collect::text) {
            scratch_.append(bytes);
            if (scratch_.size() >= textStepBytes)
                flushText();
            return;
        }
        const std::size_t limit = collect_ == Collect::key ? maxKeyBytes : maxShortValueBytes;
        if (shortText_.size() + bytes.size() > limit)
            tooLong_ = true;
        else
            shortText_.append(bytes);
    }

    // Expat hands texts over in whole characters, so every step decodes on its own. A text is
    // decoded once, at its end, so that it takes no more room than it needs; only a long one
    // goes over in steps, so that it is never held twice whole.
    void flushText()
    {
        const QByteArrayView bytes(scratch_.data(), static_cast<qsizetype>(scratch_.size()));
        if (target_->isEmpty())
            *target_ = decoder_(bytes);
        else
            target_->append(QString(decoder_(bytes)));
        entryTextBytes_ += scratch_.size() * sizeof(QChar);
        scratch_.clear();
        memory_.texts(entryTextBytes_ + scratch_.capacity());
    }

    void end()
    {
        const Scope scope = levels_.back().scope;
        const bool valueMissing = levels_.back().awaitingValue;
        const bool sawChild = levels_.back().sawChild;
        levels_.pop_back();
        switch (scope) {
        case Scope::root:
            if (!sawChild)
                fail(u"die Property-List enthält kein Wörterbuch"_s);
            return;
        case Scope::top:
            if (valueMissing)
                return fail(u"Wert fehlt nach einem Schlüssel"_s);
            if (!sawTracks_)
                fail(u"die Exportdatei enthält keine Titelliste"_s);
            return;
        case Scope::tracks:
            if (valueMissing)
                fail(u"Wert fehlt nach einem Schlüssel"_s);
            return;
        case Scope::entry:
            if (valueMissing)
                return fail(u"Wert fehlt nach einem Schlüssel"_s);
            return finishEntry();
        case Scope::key: {
            collect_ = Collect::nothing;
            Level& dict = levels_.back();
            dict.awaitingValue = true;
            dict.tracksKey = !tooLong_ && shortText_ == "Tracks";
            dict.key = tooLong_ ? Key::other : classify(QByteArrayView(shortText_));
            return;
        }
        case Scope::value:
            collect_ = Collect::nothing;
            if (target_)
                flushText();
            return finishValue();
        case Scope::skipped:
            return;
        }
    }

    void finishValue()
    {
        target_ = nullptr;
        const QByteArrayView value = tooLong_ ? QByteArrayView() : QByteArrayView(shortText_);
        switch (valueKey_) {
        case Key::persistentID:
            entry_.id = tooLong_ ? std::nullopt : parsePersistentID(value);
            break;
        case Key::trackID:
            if (const qint64 number = tooLong_ ? 0 : integer(value); number > 0)
                entry_.trackID = static_cast<std::uint64_t>(number);
            break;
        case Key::totalTime:
            entry_.totalTimeMs = tooLong_ ? 0 : integer(value);
            break;
        case Key::year:
            entry_.year = tooLong_ ? 0 : integer(value);
            break;
        case Key::trackType:
            if (!tooLong_ && value == "URL")
                entry_.notSong = true;
            break;
        default:
            break;
        }
        shortText_.clear();
        tooLong_ = false;
    }

    void finishEntry()
    {
        entryTextBytes_ = 0;
        memory_.texts(scratch_.capacity());
        if (!entry_.notSong && !deliver_(entry_))
            stop();
    }

    // Expat's cause, in German, and where it was found.
    [[nodiscard]] QString parserError(std::uint64_t fileBytes) const
    {
        int offset = 0;
        int size = 0;
        const char* const context = XML_GetInputContext(parser_, &offset, &size);
        // Bytes of a document in UTF-16 would be quoted as garbage.
        const std::string_view at = context && !utf16_ && offset >= 0 && offset <= size
            ? std::string_view(context + offset, static_cast<std::size_t>(size - offset))
            : std::string_view();
        return u"%1 (Zeile %2)"_s.arg(cause(XML_GetErrorCode(parser_), at, fileBytes))
            .arg(XML_GetCurrentLineNumber(parser_));
    }

    [[nodiscard]] QString cause(XML_Error code, std::string_view at, std::uint64_t fileBytes) const
    {
        switch (code) {
        case XML_ERROR_NO_MEMORY:
            return memory_.refused() ? u"die Exportdatei bräuchte zu viel Arbeitsspeicher"_s
                                     : u"nicht genug Arbeitsspeicher"_s;
        case XML_ERROR_SYNTAX:
            return u"Syntaxfehler"_s;
        case XML_ERROR_NO_ELEMENTS:
            if (!levels_.empty())
                return u"unerwartetes Dateiende"_s;
            return fileBytes == 0 ? u"die Datei ist leer"_s : u"kein XML-Element gefunden"_s;
        case XML_ERROR_INVALID_TOKEN:
            return startsWithInvalidUtf8(at) ? u"ungültige UTF-8-Kodierung"_s
                                             : u"nicht wohlgeformt: ungültiges Zeichen"_s;
        case XML_ERROR_UNCLOSED_TOKEN:
            return u"unerwartetes Dateiende in einer Auszeichnung"_s;
        case XML_ERROR_PARTIAL_CHAR:
            return u"unerwartetes Dateiende in einem Zeichen"_s;
        case XML_ERROR_TAG_MISMATCH: {
            if (at.starts_with("</"))
                at.remove_prefix(2);
            const std::string_view name = nameAt(at, "> \t\r\n/");
            const QString open = levels_.empty() ? QString() : excerpt(levels_.back().name);
            return name.empty() ? u"Endtag passt nicht zu <%1>"_s.arg(open)
                                : u"Endtag </%1> passt nicht zu <%2>"_s.arg(excerpt(name), open);
        }
        case XML_ERROR_DUPLICATE_ATTRIBUTE:
            return u"Attribut doppelt"_s;
        case XML_ERROR_JUNK_AFTER_DOC_ELEMENT:
            return u"Inhalt nach dem Ende des Dokuments"_s;
        case XML_ERROR_PARAM_ENTITY_REF:
            return u"Verweis auf eine Parameter-Entität an unzulässiger Stelle"_s;
        case XML_ERROR_UNDEFINED_ENTITY:
            if (at.starts_with('&'))
                return u"unbekannte Entität „%1;“"_s.arg(excerpt(nameAt(at, ";<")));
            return u"unbekannte Entität"_s;
        case XML_ERROR_RECURSIVE_ENTITY_REF:
            return u"Entität verweist auf sich selbst"_s;
        case XML_ERROR_ASYNC_ENTITY:
            return u"Entität mit unvollständigen Elementen"_s;
        case XML_ERROR_BAD_CHAR_REF:
            return u"ungültiger Zeichenverweis"_s;
        case XML_ERROR_BINARY_ENTITY_REF:
            return u"Verweis auf eine Entität, die kein Text ist"_s;
        case XML_ERROR_ATTRIBUTE_EXTERNAL_ENTITY_REF:
            return u"Verweis auf eine externe Entität in einem Attribut"_s;
        case XML_ERROR_MISPLACED_XML_PI:
            return u"XML-Deklaration nicht am Anfang der Datei"_s;
        case XML_ERROR_UNKNOWN_ENCODING:
            return u"Zeichenkodierung „%1“ wird nicht unterstützt"_s.arg(
                excerpt(nameAt(at, "'\"?")));
        case XML_ERROR_INCORRECT_ENCODING:
            return u"die Zeichenkodierung der XML-Deklaration passt nicht zur Datei"_s;
        case XML_ERROR_UNCLOSED_CDATA_SECTION:
            return u"unerwartetes Dateiende in einem CDATA-Abschnitt"_s;
        case XML_ERROR_EXTERNAL_ENTITY_HANDLING:
            return u"externe Entität „&%1;“ wird nicht gelesen"_s.arg(excerpt(externalEntity_));
        case XML_ERROR_NOT_STANDALONE:
            return u"das Dokument ist nicht eigenständig"_s;
        case XML_ERROR_ENTITY_DECLARED_IN_PE:
            return u"Entität in einer Parameter-Entität deklariert"_s;
        case XML_ERROR_XML_DECL:
            return u"fehlerhafte XML-Deklaration"_s;
        case XML_ERROR_TEXT_DECL:
            return u"fehlerhafte Textdeklaration"_s;
        case XML_ERROR_PUBLICID:
            return u"unzulässiges Zeichen in einer Public-ID"_s;
        case XML_ERROR_INCOMPLETE_PE:
            return u"unvollständige Parameter-Entität"_s;
        case XML_ERROR_AMPLIFICATION_LIMIT_BREACH:
            return u"Entitäten vervielfachen den Text zu stark"_s;
        default:
            // Errors that this use of expat cannot meet; named as expat names them.
            return u"XML-Fehler „%1“"_s.arg(QString::fromUtf8(XML_ErrorString(code)));
        }
    }

    enum class Collect : std::uint8_t { nothing, key, text, shortText };

    Deliver deliver_;
    ParserMemory memory_; // before the parser, which allocates through it
    XML_Parser parser_;
    std::vector<Level> levels_;
    bool sawTracks_ = false;
    bool utf16_ = false;

    Entry entry_;
    Key valueKey_ = Key::other;
    Collect collect_ = Collect::nothing;
    std::string shortText_; // a key, an id, a number, the track type
    bool tooLong_ = false;
    QString* target_ = nullptr; // the field whose text is collected
    std::string scratch_; // its text not yet decoded
    std::size_t entryTextBytes_ = 0;
    // A byte-order mark inside a text is a character.
    QStringDecoder decoder_{QStringConverter::Utf8,
        QStringConverter::Flag::Stateless | QStringConverter::Flag::ConvertInitialBom};

    bool stopped_ = false;
    std::optional<QString> failure_;
    std::exception_ptr error_;
    std::string externalEntity_;
};

std::optional<std::uint64_t> parsePersistentID(QByteArrayView text)
{
    if (isAscii(text))
        return hexValue(trimmedAscii(text));
    // White space beyond ASCII (a no-break space) is trimmed as well; no digit is beyond it.
    const QString decoded = QString::fromUtf8(text);
    return hexValue(QStringView(decoded).trimmed());
}

ExportReader::ExportReader(Deliver deliver)
    : state_(std::make_unique<State>(std::move(deliver)))
{
}

ExportReader::~ExportReader() = default;

std::optional<QString> ExportReader::read(QFile& file, ReadCost& cost)
{
    return state_->read(file, cost);
}

} // namespace velvora::itunesexport
