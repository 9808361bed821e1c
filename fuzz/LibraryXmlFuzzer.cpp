// The library export reader on arbitrary bytes: every input is read as the export file.

#include "FuzzEnvironment.h"
#include "library/iTunesLibraryAdapter.h"

using velvora::iTunesLibraryAdapter;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    velvora::fuzz::setUp();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const QString exportPath = velvora::fuzz::scratchPath(QStringLiteral("Library.xml"));
    // The report goes to a folder that does not exist: writing it would end in an fsync, which
    // would cost more than the read itself.
    static const iTunesLibraryAdapter adapter(iTunesLibraryAdapter::Options{{exportPath},
        velvora::fuzz::scratchPath(QStringLiteral("missing/report.txt")), [](const QString&) {}});

    velvora::fuzz::writeFile(exportPath, data, size);
    try {
        for (const velvora::iTunesTrack& track : adapter.loadTracks()) {
            if (track.isCloud == track.location.has_value())
                velvora::fuzz::fail("a song is both local and in the cloud, or neither");
            if (track.isProtected && !track.location)
                velvora::fuzz::fail("a song without a local file is marked protected");
        }
    } catch (const iTunesLibraryAdapter::LibraryError&) {
        // Refusing the file is a valid answer; anything else thrown is a finding.
    }
    return 0;
}
