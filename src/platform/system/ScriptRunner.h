#pragma once

#include <QString>
#include <optional>

namespace velvora {

// Runs a script in the Music app's scripting language. Where that language lives outside the
// program, this is the one door to it; tests stand a fake in front of it.
class ScriptRunner {
public:
    struct Outcome {
        enum class Kind {
            notCreated, // the source could not be turned into a script
            failed, // the run reported an error
            succeeded,
        };

        Kind kind = Kind::notCreated;
        // For `succeeded`, the result's string value; for `failed`, the error message. Either may
        // be missing.
        std::optional<QString> text;
    };

    virtual ~ScriptRunner() = default;

    // Compiles and runs the source synchronously on the calling thread.
    [[nodiscard]] virtual Outcome run(const QString& source) = 0;
};

} // namespace velvora
