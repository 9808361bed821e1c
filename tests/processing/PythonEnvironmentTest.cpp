/*
 * Exercises PythonEnvironment against a fake interpreter script that is steered by FAKE_*
 * environment variables and appends the arguments of each run to a calls file, so every test can
 * check both the results and exactly which commands ran. The fixture gives each test its own data
 * home and holds every environment change in a guard that is released at teardown. Free-standing
 * tests cover the static helpers that build PATH, the SSL variables and the interpreter
 * candidates. Fixture tests await the futures from refreshStatus and setup, then read status,
 * reason, log and the recorded calls.
 */
#include "processing/PythonEnvironment.h"

#include "core/SafeRemove.h"
#include "support/EventLoop.h"
#include "support/FakeTools.h"
#include "support/ProcessTree.h"
#include "support/TempDir.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <memory>
#include <signal.h>
#include <unistd.h>
#include <vector>

using namespace velvora;
using velvora::test::awaitFuture;
using velvora::test::isAlive;
using velvora::test::outsideId;
using velvora::test::runUntil;
using velvora::test::ScopedDataHome;
using velvora::test::ScopedEnvironmentVariable;
using velvora::test::writeFakePython;
using velvora::test::writeScript;

namespace {

using Status = PythonEnvironment::Status;

// Returns an empty string when the file cannot be opened, so a calls or model file that was never
// written reads as empty rather than failing the test.
QString readFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}

// A data folder of its own, a fake base interpreter that builds venvs whose python is the same
// fake, and a record of every call.
class PythonEnvironmentTest : public ::testing::Test {
protected:
    // tools_ must be set before writeFakePython puts the fake into it. FAKE_CALLS names the file
    // the fake appends its argument lines to, which calls() later reads back.
    void SetUp() override
    {
        tools_ = dataHome_.filePath(QStringLiteral("tools"));
        basePython_ = writeFakePython(tools_, QStringLiteral("python3"));
        calls_ = dataHome_.filePath(QStringLiteral("calls.txt"));
        set("FAKE_VENV_PYTHON", basePython_);
        set("FAKE_CALLS", calls_);
        // The machine's own certificate settings would hide what the program sets.
        unset("SSL_CERT_FILE");
        unset("REQUESTS_CA_BUNDLE");
    }

    // Each guard is destroyed before any guard created earlier. When a test sets the same name
    // twice, as RefreshStatusFollowsTheImportTest does with FAKE_IMPORT_EXIT, the later guard
    // unwinds first and the earlier one last.
    void TearDown() override
    {
        while (!variables_.empty()) // newest first, so that overlapping settings unwind
            variables_.pop_back();
    }

    // The guard lives until TearDown, so the setting lasts the whole test. A local
    // ScopedEnvironmentVariable inside a loop lasts only one iteration.
    void set(const char* name, const QString& value)
    {
        variables_.push_back(std::make_unique<ScopedEnvironmentVariable>(name, value.toUtf8()));
    }

    // std::nullopt asks the guard to remove the variable for the rest of the test.
    void unset(const char* name)
    {
        variables_.push_back(std::make_unique<ScopedEnvironmentVariable>(name, std::nullopt));
    }

    // Puts a copy of the fake at pythonPath and makes it owner-executable, which is what status
    // checks and setup treat as an existing venv. QFile::copy does not overwrite, so a test that
    // replaces the venv python must remove it first.
    void createVenv() const
    {
        QDir().mkpath(QFileInfo(PythonEnvironment::pythonPath()).path());
        QFile::copy(basePython_, PythonEnvironment::pythonPath());
        QFile(PythonEnvironment::pythonPath())
            .setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    // One entry per run of the fake. SkipEmptyParts drops the trailing newline, and a missing
    // calls file gives an empty list.
    QStringList calls() const { return readFile(calls_).split(u'\n', Qt::SkipEmptyParts); }

    ScopedDataHome dataHome_;
    QString tools_;
    QString basePython_;
    QString calls_;
    // Guards in creation order; TearDown pops them from the back.
    std::vector<std::unique_ptr<ScopedEnvironmentVariable>> variables_;
};

} // namespace

// The expected values show the rule: /opt/homebrew/bin and /usr/local/bin go first, then the
// program's entries in order, each once, with empty entries dropped. Entries are compared as text,
// so "/usr/local/bin/" survives next to "/usr/local/bin".
TEST(PythonEnvironmentSearchPath, ToolFoldersFirstEachEntryOnce)
{
    struct Case {
        std::optional<QString> programPath;
        QString expected;
    };
    // Trace of the second case: prepending gives /opt/homebrew/bin:/usr/local/bin, the given
    // /usr/local/bin is a duplicate, the empty entry is dropped, and the second /usr/bin repeats,
    // leaving /usr/bin:/bin. An unset PATH falls back to /usr/bin:/bin, while an empty one adds
    // nothing.
    const Case cases[] = {
        {std::nullopt, "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin"},
        {QString("/usr/local/bin:/usr/bin::/bin:/usr/bin"),
            "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin"},
        {QString(""), "/opt/homebrew/bin:/usr/local/bin"},
        {QString("/usr/local/bin/:/opt/homebrew/bin"),
            "/opt/homebrew/bin:/usr/local/bin:/usr/local/bin/"},
        {QString("/home/u/bin"), "/opt/homebrew/bin:/usr/local/bin:/home/u/bin"},
    };
    for (const Case& c : cases) {
        // Names the input in a failure message, with "(unset)" standing for std::nullopt.
        SCOPED_TRACE(c.programPath.value_or("(unset)").toStdString());
        EXPECT_EQ(PythonEnvironment::toolSearchPath(c.programPath), c.expected);
    }
}

// SSL_CERT_FILE is set to an inherited value, while REQUESTS_CA_BUNDLE stays removed from SetUp. A
// certifi answer therefore shows up in both variables, and its absence leaves only the inherited
// one.
TEST_F(PythonEnvironmentTest, ProcessEnvironmentTakesCertifiOnlyWhenItAnswers)
{
    set("SSL_CERT_FILE", QStringLiteral("/inherited.pem"));
    set("PATH", QStringLiteral("/usr/bin:/bin:/usr/bin"));
    struct Case {
        const char* name;
        QString certifiOutput;
        QString certifiExit;
        QString expectedCertificates;
    };
    // Only a zero exit with non-blank output is taken. A failing exit or output of blanks alone
    // leaves the inherited /inherited.pem as it was.
    const Case cases[] = {
        {"answers with a line end", "/venv/certifi/cacert.pem", "0", "/venv/certifi/cacert.pem"},
        {"fails: inherited values pass unchanged", "/ignored.pem", "1", "/inherited.pem"},
        {"prints only blanks", "   ", "0", "/inherited.pem"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // These guards live for one iteration, so each case starts without the previous case's
        // certifi settings.
        ScopedEnvironmentVariable output("FAKE_CERTIFI", c.certifiOutput.toUtf8());
        ScopedEnvironmentVariable exit("FAKE_CERTIFI_EXIT", c.certifiExit.toUtf8());
        const auto environment
            = awaitFuture(PythonEnvironment::processEnvironment(basePython_)).result();
        // The program's "/usr/bin:/bin:/usr/bin" comes back as the tool search path: the two tool
        // folders are prepended and the repeated /usr/bin is dropped.
        EXPECT_EQ(environment.value("PATH"),
            QStringLiteral("/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin"));
        EXPECT_EQ(environment.value("SSL_CERT_FILE"), c.expectedCertificates);
        // Only the certifi answer sets this one; the program itself had none.
        EXPECT_EQ(environment.value("REQUESTS_CA_BUNDLE"),
            c.expectedCertificates == QStringLiteral("/inherited.pem") ? QString()
                                                                       : c.expectedCertificates);
    }
    // The certifi query itself ran with the program's own PATH.
    EXPECT_EQ(calls().size(), 3);
}

// Unlike processEnvironment, the inherited PATH is kept as it is. Given a certificate path, both
// SSL variables take it; given std::nullopt, neither is set, and SSL_CERT_FILE is absent because
// SetUp removed it.
TEST_F(PythonEnvironmentTest, SslEnvironmentKeepsPathAndSetsBothVariables)
{
    set("PATH", QStringLiteral("/x:/y"));
    const auto withCertificates = PythonEnvironment::sslEnvironment(QStringLiteral("/c.pem"));
    EXPECT_EQ(withCertificates.value("PATH"), QStringLiteral("/x:/y"));
    EXPECT_EQ(withCertificates.value("SSL_CERT_FILE"), QStringLiteral("/c.pem"));
    EXPECT_EQ(withCertificates.value("REQUESTS_CA_BUNDLE"), QStringLiteral("/c.pem"));
    EXPECT_FALSE(PythonEnvironment::sslEnvironment(std::nullopt).contains("SSL_CERT_FILE"));
}

// findBasePython returns the first candidate that is an executable file. Three scripts are
// written, one of them stripped of its execute bit, plus a path that never exists.
TEST_F(PythonEnvironmentTest, FindBasePythonTakesTheFirstExecutableCandidate)
{
    const QString folder = dataHome_.filePath(QStringLiteral("candidates"));
    const QString executableA
        = writeScript(folder, QStringLiteral("a"), QStringLiteral("exit 0\n"));
    const QString executableB
        = writeScript(folder, QStringLiteral("b"), QStringLiteral("exit 0\n"));
    const QString plainFile
        = writeScript(folder, QStringLiteral("plain"), QStringLiteral("exit 0\n"));
    // Clearing the execute bits leaves a file that exists but must be skipped.
    QFile(plainFile).setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    const QString missing = QDir(folder).filePath(QStringLiteral("missing"));
    struct Case {
        QStringList candidates;
        std::optional<QString> expected;
    };
    // Traces: four missing paths, then B, gives B; the non-executable file before A gives A; a
    // folder is refused and the rest is missing, so there is no result.
    const Case cases[] = {
        {{missing, missing, missing, missing, executableB}, executableB}, // only the last exists
        {{missing, plainFile, executableA, executableB}, executableA}, // not executable: skipped
        {{folder, missing}, std::nullopt}, // a folder is no interpreter
    };
    for (const Case& c : cases)
        EXPECT_EQ(PythonEnvironment(c.candidates).findBasePython(), c.expected);
    EXPECT_EQ(
        PythonEnvironment::defaultBaseCandidates().last(), QStringLiteral("/usr/bin/python3"));
    // Runs only on machines that have this interpreter, since it depends on the host rather than
    // on the fake.
    if (QFileInfo(QStringLiteral("/usr/bin/python3")).isExecutable()) { // Debian's interpreter
        EXPECT_TRUE(PythonEnvironment().findBasePython().has_value());
    }
}

// A fresh object reports unknown until its first refresh. The status then follows the venv python
// and the exit of its import test, which FAKE_IMPORT_EXIT controls.
TEST_F(PythonEnvironmentTest, RefreshStatusFollowsTheImportTest)
{
    PythonEnvironment environment({basePython_});
    EXPECT_EQ(environment.status(), Status::unknown);
    awaitFuture(environment.refreshStatus());
    EXPECT_EQ(environment.status(), Status::notInstalled); // no venv yet

    createVenv();
    set("FAKE_IMPORT_EXIT", QStringLiteral("1")); // folder there, packages missing
    awaitFuture(environment.refreshStatus());
    EXPECT_EQ(environment.status(), Status::notInstalled);

    set("FAKE_IMPORT_EXIT", QStringLiteral("0"));
    awaitFuture(environment.refreshStatus());
    EXPECT_EQ(environment.status(), Status::ready);
    EXPECT_EQ(calls().last(), QStringLiteral("-c import demucs, beat_this"));

    // Asked twice at once, as the start does, the environment is tested once.
    const auto importTests
        = [this] { return calls().count(QStringLiteral("-c import demucs, beat_this")); };
    // Two refreshes started before either ends share one import run (before + 1). A refresh begun
    // after they finish runs again (before + 2).
    const qsizetype before = importTests();
    const QFuture<void> first = environment.refreshStatus();
    const QFuture<void> second = environment.refreshStatus();
    awaitFuture(first);
    awaitFuture(second);
    EXPECT_EQ(importTests(), before + 1);
    awaitFuture(environment.refreshStatus());
    EXPECT_EQ(importTests(), before + 2);
}

// The 2-second timeout given to the constructor is what the final reason quotes.
TEST_F(PythonEnvironmentTest, AnImportTestThatHangsIsEndedWithItsTreeAndNamedAsTheReason)
{
    // An interpreter that starts a process of its own, as an import may, and never answers. Both
    // name themselves by their ids in their own /proc.
    const QString pids = dataHome_.filePath(QStringLiteral("pids"));
    // Replaces the venv python with a script that records its own id and that of a child sh, which
    // execs sleep 60 and so keeps its id. Writing to a .tmp file and then using mv makes the pids
    // file appear whole, so the reader never sees half a line.
    writeScript(QFileInfo(PythonEnvironment::pythonPath()).path(), QStringLiteral("python"),
        QStringLiteral("read -r me rest < /proc/self/stat\n"
                       "sh -c 'read -r me rest < /proc/self/stat; echo \"$me\" > \"$0\"; "
                       "exec sleep 60' \"%1.below\" &\n"
                       "while [ ! -s \"%1.below\" ]; do sleep 0.01; done\n"
                       "echo \"$me $(cat \"%1.below\")\" > \"%1.tmp\"\nmv \"%1.tmp\" \"%1\"\n"
                       "wait\n")
            .arg(pids));
    PythonEnvironment environment({basePython_}, std::chrono::seconds(2));
    QFuture<void> refreshed = environment.refreshStatus();
    ASSERT_TRUE(runUntil([&] { return QFile::exists(pids); }));
    const QList<QString> ids = readFile(pids).trimmed().split(u' ');
    ASSERT_EQ(ids.size(), 2);
    // The ids come from /proc inside the scripts, so they are converted with outsideId relative to
    // this process before isAlive and kill use them.
    const qint64 child = outsideId(ids[0].toLongLong(), ::getpid());
    const qint64 grandchild = outsideId(ids[1].toLongLong(), ::getpid());
    ASSERT_NE(child, 0);
    ASSERT_NE(grandchild, 0);

    // The 30-second bound is far above the 2-second timeout, so finishing here means the timeout
    // fired. The next check requires the grandchild to be gone too, not just the interpreter.
    EXPECT_TRUE(runUntil([&] { return refreshed.isFinished(); }, std::chrono::seconds(30)));
    EXPECT_TRUE(runUntil([&] { return !isAlive(child) && !isAlive(grandchild); }));
    // Kills anything still alive so a failing run does not leave a 60-second sleep behind.
    for (const qint64 pid : {grandchild, child}) { // leave nothing behind when the test fails
        if (isAlive(pid))
            ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
    awaitFuture(refreshed);
    EXPECT_EQ(environment.status(), Status::notInstalled);
    EXPECT_EQ(environment.statusReason(),
        QStringLiteral("Die Python-Umgebung hat nicht innerhalb von 2 Sekunden geantwortet."));

    // An answer in time replaces the reason.
    ASSERT_TRUE(QFile::remove(PythonEnvironment::pythonPath()));
    createVenv();
    awaitFuture(environment.refreshStatus());
    EXPECT_EQ(environment.status(), Status::ready);
    EXPECT_EQ(environment.statusReason(), QString());
}

// The venv python exists but has no execute bit, so the first command fails to start. The log must
// hold the base and existing-venv lines, then exactly one failure line, and end in a newline.
TEST_F(PythonEnvironmentTest, SetupStopsWhenACommandCannotStart)
{
    createVenv();
    QFile(PythonEnvironment::pythonPath()).setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    PythonEnvironment environment({basePython_});
    awaitFuture(environment.setup());
    const QString failure
        = QStringLiteral("\n❌ Setup fehlgeschlagen: Prozess konnte nicht gestartet werden: ");
    const QString log = environment.setupLog();
    ASSERT_TRUE(log.contains(failure)) << log.toStdString();
    EXPECT_TRUE(log.startsWith(QStringLiteral("▶︎ Verwende Basis-Python: ") + basePython_ + "\n"
        + "▶︎ Vorhandenes Environment gefunden – überspringe Erstellung.\n"));
    EXPECT_TRUE(log.endsWith(u'\n'));
    EXPECT_EQ(log.count(u'❌'), 1);
    EXPECT_EQ(environment.status(), Status::notInstalled);
    // No call was recorded: venv creation was skipped because the folder exists, and the venv
    // python never started.
    EXPECT_TRUE(calls().isEmpty());
}

// The second pip step fails with a name-resolution error. The log must show pip's text, then the
// package index notice exactly once, then the failure line as the very end.
TEST_F(PythonEnvironmentTest, AnUnreachablePackageIndexIsNamedAfterPipsOutput)
{
    createVenv();
    set("FAKE_PIP_EXIT_2", QStringLiteral("1"));
    const QString pipError = QStringLiteral(
        "WARNING: Retrying (Retry(total=4, connect=None, read=None, redirect=None, status=None)) "
        "after connection broken by 'NewConnectionError('<HTTPSConnection object>: Failed to "
        "establish a new connection: [Errno -3] Temporary failure in name resolution')': "
        "/simple/demucs/\nERROR: No matching distribution found for demucs");
    set("FAKE_PIP_ERROR_2", pipError);
    PythonEnvironment environment({basePython_});
    awaitFuture(environment.setup());

    const QString log = environment.setupLog();
    const QString notice
        = QStringLiteral("⚠️ Der Paketindex (PyPI) ist nicht erreichbar – bitte "
                         "die Internetverbindung prüfen.\n");
    EXPECT_TRUE(log.endsWith(
        notice + QStringLiteral("\n❌ Setup fehlgeschlagen: Schritt fehlgeschlagen (Exit 1).\n")))
        << log.toStdString();
    EXPECT_EQ(log.count(notice), 1);
    EXPECT_LT(log.indexOf(pipError), log.indexOf(notice));
    EXPECT_EQ(environment.status(), Status::notInstalled);
}

// Each case builds the decoy afresh and points either venv or venv/bin at it. The no-pip marker
// sits in the decoy's bin folder, as venvWithoutPip places it in the venv, while the other files
// must survive untouched.
TEST_F(PythonEnvironmentTest, ALinkedEnvironmentIsReplacedAndItsTargetStaysWhole)
{
    // Someone else's environment with work beside it, its pip broken (which would have the
    // environment made anew), reached through a link at "venv" or at "venv/bin".
    struct Case {
        const char* name;
        bool binOnly;
        QString reason;
    };
    const Case cases[] = {
        {"venv is a link", false, "Der Environment-Ordner ist ein Link"},
        {"venv/bin is a link", true, "Der Ordner bin im Environment ist ein Link"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QDir decoy(dataHome_.filePath(QStringLiteral("shared-env")));
        // removeRecursively also returns true when the folder does not exist yet, so the first
        // case passes here too.
        ASSERT_TRUE(decoy.removeRecursively());
        ASSERT_TRUE(
            QDir().mkpath(decoy.filePath("bin")) && QDir().mkpath(decoy.filePath("projects")));
        ASSERT_TRUE(QFile::copy(basePython_, decoy.filePath("bin/python")));
        for (const char* name : {"bin/no-pip", "precious.txt", "projects/thesis.tex"}) {
            QFile file(decoy.filePath(QString::fromLatin1(name)));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(name);
        }
        const QString venv = PythonEnvironment::venvPath();
        ASSERT_TRUE(SafeRemove::removeTree(venv)); // what the case before left
        if (c.binOnly) {
            ASSERT_TRUE(QDir().mkpath(venv));
            ASSERT_TRUE(QFile::link(decoy.filePath("bin"), QDir(venv).filePath("bin")));
        } else {
            // Only the parent is created, so that the link itself can take the venv path.
            ASSERT_TRUE(QDir().mkpath(QFileInfo(venv).path()));
            ASSERT_TRUE(QFile::link(decoy.path(), venv));
        }
        // Clears the previous case's runs so that calls().value(0) is this case's first command.
        QFile::remove(calls_);

        PythonEnvironment environment({basePython_});
        awaitFuture(environment.setup());

        for (const char* name : {"bin/no-pip", "precious.txt", "projects/thesis.tex"})
            EXPECT_EQ(
                readFile(decoy.filePath(QString::fromLatin1(name))), QString::fromLatin1(name));
        // The decoy's python keeps the fake's exact content, so setup wrote nothing through either
        // link.
        EXPECT_EQ(readFile(decoy.filePath("bin/python")), readFile(basePython_));
        EXPECT_FALSE(QFileInfo(venv).isSymLink());
        EXPECT_FALSE(QFileInfo(QDir(venv).filePath("bin")).isSymLink());
        EXPECT_TRUE(QFileInfo(PythonEnvironment::pythonPath()).isExecutable());
        const QString log = environment.setupLog();
        EXPECT_TRUE(log.contains(QStringLiteral("▶︎ ") + c.reason
            + QStringLiteral(
                " – entferne das Environment, ohne dem Link zu folgen, und erstelle es "
                "neu …\n▶︎ Erstelle virtuelles Environment …\n")))
            << log.toStdString();
        EXPECT_EQ(environment.status(), Status::ready);
        // Nothing ran through the link, and the environment was made without "--clear".
        EXPECT_EQ(calls().value(0), QStringLiteral("-m venv ") + venv);
    }
}

// One whole-setup scenario. Its variables are applied through set, baseAvailable chooses between a
// candidate list and none, and venvWithoutPip adds the no-pip marker beside an existing venv
// python.
struct SetupCase {
    const char* name;
    std::vector<std::pair<const char*, const char*>> variables;
    bool baseAvailable;
    bool venvExists;
    QString expectedLog; // "<base>" and "<venv>" stand for the paths
    Status expectedStatus;
    QStringList expectedCalls;
    // In every case the third field equals the /usr/bin:/bin that Transcript sets as PATH. An
    // empty value means no model download ran.
    QString expectedModelEnvironment; // SSL_CERT_FILE|REQUESTS_CA_BUNDLE per download
    bool venvWithoutPip = false;
};

class PythonEnvironmentSetupTest : public PythonEnvironmentTest,
                                   public ::testing::WithParamInterface<SetupCase> { };

// FAKE_MODEL_ENV names the file that the model download steps write to. Setting PATH makes the
// third field of that file predictable.
TEST_P(PythonEnvironmentSetupTest, Transcript)
{
    const SetupCase& c = GetParam();
    for (const auto& [name, value] : c.variables)
        set(name, QString::fromUtf8(value));
    const QString modelEnvironment = dataHome_.filePath(QStringLiteral("model-env.txt"));
    set("FAKE_MODEL_ENV", modelEnvironment);
    set("PATH", QStringLiteral("/usr/bin:/bin"));
    if (c.venvExists)
        createVenv();
    if (c.venvWithoutPip) { // as Debian's venv leaves it when its ensurepip part is missing
        QFile marker(QFileInfo(PythonEnvironment::pythonPath()).dir().filePath("no-pip"));
        ASSERT_TRUE(marker.open(QIODevice::WriteOnly));
    }

    PythonEnvironment environment(
        c.baseAvailable ? QStringList{dataHome_.filePath("missing"), basePython_} : QStringList{});
    QFuture<void> done = environment.setup();
    // Checked only while the future is still running: a second setup and a refresh must neither
    // restart the work nor rewrite the log, which may only grow.
    if (!done.isFinished()) {
        // A second call while the first runs changes nothing, and neither does a refresh.
        EXPECT_EQ(environment.status(), Status::settingUp);
        const QString logSoFar = environment.setupLog();
        awaitFuture(environment.setup());
        awaitFuture(environment.refreshStatus());
        // The fake steps are quick: the setup may have ended while the refresh waited.
        if (!done.isFinished()) {
            EXPECT_EQ(environment.status(), Status::settingUp);
        }
        EXPECT_TRUE(environment.setupLog().startsWith(logSoFar));
    }
    awaitFuture(done);

    QString expected = c.expectedLog;
    expected.replace(QStringLiteral("<base>"), basePython_);
    expected.replace(QStringLiteral("<venv>"), PythonEnvironment::venvPath());
    EXPECT_EQ(environment.setupLog(), expected);
    EXPECT_EQ(environment.status(), c.expectedStatus);

    // Import tests are left out: the test's own refresh during the setup adds one.
    QStringList expectedCalls = c.expectedCalls;
    expectedCalls.replaceInStrings(QStringLiteral("<venv>"), PythonEnvironment::venvPath());
    QStringList setupCalls = calls();
    // Drops the import tests, whose count depends on whether the refresh above ran during the
    // setup.
    setupCalls.removeAll(QStringLiteral("-c import demucs, beat_this"));
    EXPECT_EQ(setupCalls, expectedCalls);
    EXPECT_EQ(readFile(modelEnvironment), c.expectedModelEnvironment);
}

namespace {

const QString packagesHeading = QStringLiteral(
    "\n▶︎ Installiere/aktualisiere Pakete (übersprungen, falls vorhanden) …\n");
// The calls of a full setup in order: venv creation, pip upgrade, two package installs, the
// certifi query and two model downloads. pip step N in the logs is the Nth pip install, so
// FAKE_PIP_EXIT_2 fails the demucs install, and mid(0, 3) ends the calls there.
const QStringList allCalls{"-m venv <venv>", "-m pip install --upgrade pip",
    "-m pip install demucs librosa numpy",
    "-m pip install beat-this einops soxr rotary-embedding-torch tqdm",
    "-c import certifi; print(certifi.where())",
    "-c from demucs.pretrained import get_model; get_model('htdemucs')",
    "-c from beat_this.inference import Audio2Beats; Audio2Beats(checkpoint_path='final0', "
    "device='cpu')"};

} // namespace

// Traces: an existing venv skips "-m venv" (mid(1)) but first probes "-m pip --version". With the
// no-pip marker that probe leads to "-m venv --clear". A failing certifi leaves both SSL fields
// empty, and a failing import ends the setup in notInstalled despite the downloads. The name
// lambda turns each case name into the test name.
INSTANTIATE_TEST_SUITE_P(Setup, PythonEnvironmentSetupTest,
    ::testing::Values(SetupCase{"NoInterpreter", {}, false, false,
                          "❌ Kein Python 3 gefunden.\nBitte zuerst installieren:  sudo apt install "
                          "python3 python3-venv\n",
                          Status::notInstalled, {}, ""},
        SetupCase{"FreshWithCertificates", {{"FAKE_CERTIFI", "/certs/ca.pem"}}, true, false,
            "▶︎ Verwende Basis-Python: <base>\n▶︎ Erstelle virtuelles Environment "
            "…\nvenv "
            "<venv>\n"
                + packagesHeading
                + "pip step 1\npip step 2\npip step 3\n"
                  "\n▶︎ Lade Demucs-Modell htdemucs vor …\n   (SSL über "
                  "certifi-Zertifikate)\n"
                  "model download\n"
                  "\n▶︎ Lade Beat-This-Modell (BPM-Erkennung) vor …\nmodel download\n"
                  "\n✅ Setup abgeschlossen – Stem-Verarbeitung bereit.\n",
            Status::ready, allCalls,
            "/certs/ca.pem|/certs/ca.pem|/usr/bin:/bin\n"
            "/certs/ca.pem|/certs/ca.pem|/usr/bin:/bin\n"},
        SetupCase{"ExistingVenvWithoutCertifiAndImportFailing",
            {{"FAKE_CERTIFI_EXIT", "1"}, {"FAKE_IMPORT_EXIT", "1"}}, true, true,
            "▶︎ Verwende Basis-Python: <base>\n▶︎ Vorhandenes Environment gefunden – "
            "überspringe "
            "Erstellung.\n"
                + packagesHeading
                + "pip step 1\npip step 2\npip step 3\n"
                  "\n▶︎ Lade Demucs-Modell htdemucs vor …\nmodel download\n"
                  "\n▶︎ Lade Beat-This-Modell (BPM-Erkennung) vor …\nmodel download\n"
                  "\n⚠️ Setup beendet, aber Demucs ist nicht importierbar.\n",
            Status::notInstalled, QStringList{"-m pip --version"} + allCalls.mid(1),
            "||/usr/bin:/bin\n||/usr/bin:/bin\n"},
        SetupCase{"ExistingVenvWithoutPipIsMadeAgain", {{"FAKE_CERTIFI_EXIT", "1"}}, true, true,
            "▶︎ Verwende Basis-Python: <base>\n▶︎ Vorhandenes Environment ohne pip – "
            "erstelle "
            "es "
            "neu …\nvenv <venv>\n"
                + packagesHeading
                + "pip step 1\npip step 2\npip step 3\n"
                  "\n▶︎ Lade Demucs-Modell htdemucs vor …\nmodel download\n"
                  "\n▶︎ Lade Beat-This-Modell (BPM-Erkennung) vor …\nmodel download\n"
                  "\n✅ Setup abgeschlossen – Stem-Verarbeitung bereit.\n",
            Status::ready,
            QStringList{"-m pip --version", "-m venv --clear <venv>"} + allCalls.mid(1),
            "||/usr/bin:/bin\n||/usr/bin:/bin\n", true},
        SetupCase{"SecondPipStepFails", {{"FAKE_PIP_EXIT_2", "1"}}, true, false,
            "▶︎ Verwende Basis-Python: <base>\n▶︎ Erstelle virtuelles Environment "
            "…\nvenv "
            "<venv>\n"
                + packagesHeading
                + "pip step 1\npip step 2\nfailed\n"
                  "\n❌ Setup fehlgeschlagen: Schritt fehlgeschlagen (Exit 1).\n",
            Status::notInstalled, allCalls.mid(0, 3), ""}),
    [](const ::testing::TestParamInfo<SetupCase>& info) { return std::string(info.param.name); });
