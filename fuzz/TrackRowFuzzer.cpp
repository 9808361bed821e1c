// Stored-row decoding: the input fills one row of table `tracks` with typed values, which the
// repository then decodes as the library does.
//
// Input: for each column in table order, a kind byte and its value; columns past the end of the
// input are NULL.
//   0 NULL   1 integer (8 bytes)   2 real (8 bytes)   3 text (length byte, UTF-8)
//   4 blob (length byte, bytes)    5 the canonical text of the one id that is looked up

#include "FuzzEnvironment.h"
#include "core/Database.h"
#include "core/TrackRecord.h"
#include "core/TrackRepository.h"
#include "platform/db/DatabaseError.h"

#include <QUuid>
#include <cstring>

using velvora::DatabaseConnection;
using velvora::DatabaseError;
using velvora::TrackRecord;

namespace {

const QUuid lookedUpId = QUuid(QStringLiteral("{6F1C9A4E-2B7D-4E3A-9C51-0D8E7F2A6B34}"));

class Input final {
public:
    Input(const std::uint8_t* data, std::size_t size)
        : data_(data)
        , left_(size)
    {
    }

    [[nodiscard]] bool atEnd() const noexcept { return left_ == 0; }

    std::uint8_t byte() { return atEnd() ? 0 : take(1).front(); }

    QByteArray take(std::size_t count)
    {
        count = std::min(count, left_);
        QByteArray bytes(reinterpret_cast<const char*>(data_), static_cast<qsizetype>(count));
        data_ += count;
        left_ -= count;
        return bytes;
    }

    template <typename T> T number()
    {
        const QByteArray bytes = take(sizeof(T));
        T value{};
        std::memcpy(&value, bytes.constData(), static_cast<std::size_t>(bytes.size()));
        return value;
    }

private:
    const std::uint8_t* data_;
    std::size_t left_;
};

QVariant columnValue(Input& input)
{
    if (input.atEnd())
        return {};
    switch (input.byte() % 6) {
    case 1:
        return static_cast<qlonglong>(input.number<std::int64_t>());
    case 2:
        return input.number<double>();
    case 3:
        return QString::fromUtf8(input.take(input.byte()));
    case 4:
        return input.take(input.byte());
    case 5:
        return velvora::uuidText(lookedUpId);
    default:
        return {};
    }
}

// The columns in which two rows differ, for the crash report.
void reportDifference(const TrackRecord& first, const TrackRecord& second)
{
    const QList<QVariant> a = first.values();
    const QList<QVariant> b = second.values();
    for (int column = 0; column < TrackRecord::columnCount; ++column) {
        if (a.at(column) != b.at(column))
            std::fprintf(stderr, "%s: %s | %s\n",
                QString(TrackRecord::columnNames()[column]).toUtf8().constData(),
                qPrintable(a.at(column).toString()), qPrintable(b.at(column).toString()));
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    velvora::fuzz::setUp();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static velvora::Database database(velvora::DatabaseQueue::openInMemory());
    static velvora::TrackRepository repository(database);

    Input input(data, size);
    QList<QVariant> values;
    for (int column = 0; column < TrackRecord::columnCount; ++column)
        values.append(columnValue(input));

    const bool stored = database.dbQueue().write([&](DatabaseConnection& db) {
        db.execute(QStringLiteral("DELETE FROM tracks"));
        try {
            db.execute(TrackRecord::insertStatement(), values);
            return true;
        } catch (const DatabaseError&) {
            return false; // the schema refuses such a row (NOT NULL, for one)
        }
    });
    if (!stored)
        return 0;

    const QList<velvora::Track> tracks = repository.allTracks();
    if (tracks.size() > 1)
        velvora::fuzz::fail("one stored row read as several tracks");
    for (const velvora::Track& track : tracks) {
        // Decoding may drop what the program cannot use (a location that is no local file keeps
        // no stored path), but what it writes must read back as written.
        const TrackRecord written(track);
        const TrackRecord rewritten(written.toTrack());
        if (rewritten != written) {
            reportDifference(written, rewritten);
            velvora::fuzz::fail("a written track row does not read back as written");
        }
    }
    const auto decode = [](const auto& read) {
        try {
            (void)read();
        } catch (const DatabaseError& error) {
            if (error.kind() != DatabaseError::Kind::decode)
                velvora::fuzz::fail("a stored row failed with another error than decode");
        }
    };
    decode([] { return repository.track(lookedUpId); });
    if (values.at(1).typeId() == QMetaType::QString)
        decode([&] { return repository.track(values.at(1).toString()); });

    // The skipped row's debug-log line.
    velvora::fuzz::deliverPostedEvents();
    return 0;
}
