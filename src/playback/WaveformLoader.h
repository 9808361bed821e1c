#pragma once

#include <QString>
#include <atomic>
#include <vector>

namespace velvora {

// The peaks of a file for the waveform display. The file is read in chunks of length / `buckets`
// frames (at least one), so there are at most `buckets` values (fewer when the stream holds fewer
// frames than buckets; the remainder after the last whole chunk gives no value). The length is
// what the stream really decodes to, whatever its header claims: when the two differ by more than
// a chunk, the file is read a second time. Each value is the largest absolute sample of its chunk
// over all channels, scaled so that the loudest is 1.0 (all-silent files stay at 0). A path that is
// no regular file (a named pipe, a device, a folder), a file that cannot be opened, or one without
// frames gives no values. Decodes the whole file: call it on a worker thread. Memory does not
// follow the length the header claims. Once `cancelled` turns true the scan stops and gives no
// values. A scan that decoded the whole stream tells its real length in seconds through
// `decodedSeconds`; so does a readable file that decodes to nothing or that the decoder refuses,
// with 0: it has no length to show. It is left alone otherwise (no such file, one that cannot be
// read, protected content, a cancelled scan).
[[nodiscard]] std::vector<float> loadSamples(const QString& path, int buckets,
    const std::atomic<bool>* cancelled = nullptr, double* decodedSeconds = nullptr);

} // namespace velvora
