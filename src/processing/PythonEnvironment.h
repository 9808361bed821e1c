#pragma once

#include "processing/ProcessRunner.h"

#include <QException>
#include <QFuture>
#include <QObject>
#include <QString>
#include <QStringList>
#include <chrono>
#include <memory>
#include <optional>

namespace velvora {

// The private Python environment in which stem separation and track analysis run: where it
// lives, whether it is usable, how to build it from a base interpreter, and which process
// environment the tools get. Lives on the main thread; operations that start a child return a
// future and leave the main thread free while the child runs.
class PythonEnvironment final : public QObject {
    Q_OBJECT
    Q_PROPERTY(Status status READ status NOTIFY statusChanged)
    Q_PROPERTY(QString statusReason READ statusReason NOTIFY statusReasonChanged)
    Q_PROPERTY(QString setupLog READ setupLog NOTIFY setupLogChanged)

public:
    enum class Status { unknown, notInstalled, settingUp, ready };
    Q_ENUM(Status)

    using Environment = ProcessRunner::Environment;

    // A setup command that ended with a non-zero exit code; error domain "PythonEnvironment",
    // the exit code as the error code.
    class StepError final : public QException {
    public:
        explicit StepError(int exitCode);

        [[nodiscard]] static QString domain() { return QStringLiteral("PythonEnvironment"); }
        [[nodiscard]] int code() const noexcept { return code_; }
        // "Schritt fehlgeschlagen (Exit n)."
        [[nodiscard]] QString description() const;
        [[nodiscard]] const char* what() const noexcept override { return what_.constData(); }
        void raise() const override { throw *this; }
        [[nodiscard]] StepError* clone() const override { return new StepError(*this); }

    private:
        int code_;
        QByteArray what_;
    };

    // How long the import test may take before it counts as failed; see the definition.
    static const std::chrono::seconds defaultImportTestLimit;

    explicit PythonEnvironment(QObject* parent = nullptr);
    // Searches the given base interpreters instead of the standard ones, and gives the import
    // test the given time (tests use fakes and short limits).
    explicit PythonEnvironment(QStringList baseCandidates,
        std::chrono::seconds importTestLimit = defaultImportTestLimit, QObject* parent = nullptr);
    ~PythonEnvironment() override;

    // The standard base interpreters, in the order they are tried.
    [[nodiscard]] static QStringList defaultBaseCandidates();
    // "venv" in the program's data folder, and its interpreter "bin/python".
    [[nodiscard]] static QString venvPath();
    [[nodiscard]] static QString pythonPath();

    [[nodiscard]] Status status() const noexcept { return status_; }
    // Why the environment is not ready when the bare status does not tell it (the import test
    // did not answer in time); empty otherwise.
    [[nodiscard]] const QString& statusReason() const noexcept { return statusReason_; }
    [[nodiscard]] const QString& setupLog() const noexcept { return setupLog_; }

    // Tests the environment and sets `status` to ready or notInstalled. While a setup runs the
    // answer is dropped: the setup owns the status until it ends. An import test that outruns
    // its time limit is ended with all it started and counts as failed, with the reason. A call
    // while a test still runs joins it: the start's callers ask at about the same time, and a
    // real environment's test loads large libraries.
    QFuture<void> refreshStatus();
    // The first base candidate that is an executable file; looks at the disk on every call.
    [[nodiscard]] std::optional<QString> findBasePython() const;
    // Whether the environment's interpreter imports the separation tool and the beat tracker
    // within the import test's time limit.
    [[nodiscard]] QFuture<bool> checkImports() const;
    // The environment's certifi certificate bundle, if it answers.
    [[nodiscard]] QFuture<std::optional<QString>> certifiPath() const;
    // The program's environment, with both certificate variables set to the path when given.
    [[nodiscard]] static Environment sslEnvironment(const std::optional<QString>& certificatePath);
    // The complete environment of the separation tool and the analysis script run by
    // `interpreter`: tool folders in front of PATH, certificate variables when certifi answers.
    [[nodiscard]] static QFuture<Environment> processEnvironment(const QString& interpreter);
    // PATH for the tools from the program's PATH (absent: unset): the tool folders first, then
    // the old entries, each entry once, empty entries dropped.
    [[nodiscard]] static QString toolSearchPath(const std::optional<QString>& programPath);

    // Builds or refreshes the environment, reporting in `setupLog`; never reports an error
    // otherwise. A call while a setup runs does nothing. The future ends with the setup.
    QFuture<void> setup();

signals:
    void statusChanged(velvora::PythonEnvironment::Status status);
    void statusReasonChanged(const QString& statusReason);
    void setupLogChanged(const QString& setupLog);

private:
    struct SetupRun;
    using Stage = std::function<QFuture<void>(SetupRun&)>;
    enum class ImportOutcome { passed, failed, timedOut };

    QFuture<void> refresh(bool bySetup);
    [[nodiscard]] QFuture<ImportOutcome> runImportTest() const;
    [[nodiscard]] QString timedOutReason() const;
    // `installs`: a pip command, whose failure may come from an unreachable package index.
    QFuture<void> runStep(const QString& executable, const QStringList& arguments,
        std::optional<Environment> environment = {}, bool installs = false);
    // Removes the environment folder when it, or its "bin" folder, is a link (the link itself,
    // never what it leads to), with the reason in the log; false when that failed.
    bool removeLinkedEnvironment();
    // What comes before the stages: the base interpreter, the data folder, no link in the way.
    // False when the setup ended there.
    bool prepareSetup(SetupRun& run);
    // The stages of a setup, one after the other.
    QFuture<void> checkPip(SetupRun& setup);
    QFuture<void> createEnvironment(SetupRun& setup);
    QFuture<void> installPackages(SetupRun& setup, const QStringList& packages);
    QFuture<void> takeCertificates(SetupRun& setup);
    QFuture<void> preloadModel(SetupRun& setup, const QString& code);
    QFuture<void> reportOutcome();
    void runStages(std::shared_ptr<SetupRun> run, qsizetype index);
    void failSetup(SetupRun& run, const QString& description);
    void setStatus(Status status, const QString& reason = {});
    void appendLog(const QString& text);

    QStringList baseCandidates_;
    std::chrono::seconds importTestLimit_;
    Status status_ = Status::unknown;
    QString statusReason_;
    QString setupLog_;
    bool setupRunning_ = false;
    // The status test that refreshStatus() started and that has not finished yet.
    QFuture<void> refreshing_;
};

} // namespace velvora
