#pragma once

#include "platform/system/ScriptRunner.h"

namespace velvora {

// The runner on systems without the Music app: every run fails with a message saying so.
class UnavailableScriptRunner final : public ScriptRunner {
public:
    [[nodiscard]] Outcome run(const QString& source) override;

    [[nodiscard]] static QString message();
};

} // namespace velvora
