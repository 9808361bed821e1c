#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <vector>

namespace velvora {

// A stretch of the process's address space that maps code from a file.
struct CodeRange {
    std::uintptr_t from = 0;
    std::uintptr_t to = 0;
};

// The code the window runs on: the executable's own and that of Qt's libraries, from a process's
// memory map (the text of /proc/self/maps). Other libraries, data and anonymous memory are left.
[[nodiscard]] std::vector<CodeRange> windowCodeIn(
    const QByteArray& maps, const QString& executable);

// Asks the kernel to read the window's code (windowCodeIn of this process) into memory ahead of
// its use, and returns how many ranges it asked for. On a machine whose memory is taken by other
// work, the kernel lets go of library pages that were not used lately, and whichever thread runs
// such code next waits for the disk: the main thread painting, or a painter's helper it waits for.
// The reads are started here and go on in the kernel; call it from a worker.
int readAheadWindowCode();

} // namespace velvora
