#pragma once

#include "support/PrivateSoundServer.h"

#include <QString>
#include <memory>

namespace velvora::bench {

// How hard the machine is loaded while a benchmark measures.
enum class Load {
    none,
    usual, // two busy loops per core and a compile with two jobs per core
    heavy, // 32 busy loops and a compile with eight jobs, every core busy four times over
};

// Busy loops (stress-ng) and a parallel compile of this project in `folder` (configured once
// beforehand by configure(), so that later loads go on compiling), as much as `load` says; both
// end with the object.
class MachineLoad final {
public:
    MachineLoad(const QString& folder, Load load);
    ~MachineLoad();
    MachineLoad(const MachineLoad&) = delete;
    MachineLoad& operator=(const MachineLoad&) = delete;

    // Configures the compile in `folder`, on a machine not yet loaded: under the busy loops the
    // project's configuration has taken more than five minutes.
    static void configure(const QString& folder);

private:
    std::unique_ptr<test::ChildProcess> busy_;
    std::unique_ptr<test::ChildProcess> compile_;
};

// The one-minute load average, as uptime shows it; negative when unknown.
double loadAverage();

} // namespace velvora::bench
