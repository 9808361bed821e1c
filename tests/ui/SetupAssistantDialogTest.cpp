/*
 * Checks SetupAssistantDialog in two ways. First, its static content() mapping is tabled over
 * every status, with and without a base interpreter, plus a status reason. Second, the fixture
 * gives each test a data home of its own, a fake python3 script, and the FAKE_VENV_PYTHON variable
 * set to a wrapper that prints 20 lines and then runs the fake. The dialog tests click the default
 * button, poll the environment's status and read the visible labels and the log widget. They show
 * that the dialog follows status changes it did not start.
 */
#include "ui/shell/SetupAssistantDialog.h"

#include "support/FakeTools.h"
#include "support/TempDir.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <gtest/gtest.h>
#include <memory>

using namespace velvora;
using velvora::test::awaitFuture;
using velvora::test::ScopedDataHome;
using velvora::test::ScopedEnvironmentVariable;
using velvora::test::writeFakePython;
using velvora::test::writeScript;

namespace {

using Status = PythonEnvironment::Status;
using StatusMark = SetupAssistantDialog::StatusMark;

TEST(SetupAssistantContent, FollowsStatusAndBaseInterpreter)
{
    struct Case {
        Status status;
        bool hasBasePython;
        StatusMark mark;
        QString statusText;
        QString buttonText;
        bool buttonEnabled;
        bool buttonBusy;
    };
    const QString checking = QStringLiteral("Status wird geprüft …");
    const QString notSetUp = QStringLiteral("Noch nicht eingerichtet.");
    const QString settingUp = QStringLiteral("Wird eingerichtet …");
    const QString ready = QStringLiteral("Bereit – Stem-Verarbeitung ist eingerichtet.");
    const QString setUpNow = QStringLiteral("Jetzt einrichten");
    const QString setUpAgain = QStringLiteral("Neu einrichten");
    const Case cases[] = {
        {Status::unknown, true, StatusMark::busy, checking, setUpNow, true, false},
        {Status::unknown, false, StatusMark::busy, checking, setUpNow, false, false},
        {Status::notInstalled, true, StatusMark::notSetUp, notSetUp, setUpNow, true, false},
        {Status::notInstalled, false, StatusMark::notSetUp, notSetUp, setUpNow, false, false},
        {Status::settingUp, true, StatusMark::busy, settingUp, settingUp, false, true},
        {Status::settingUp, false, StatusMark::busy, settingUp, settingUp, false, true},
        {Status::ready, true, StatusMark::ready, ready, setUpAgain, true, false},
        {Status::ready, false, StatusMark::ready, ready, setUpAgain, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
            << "status " << static_cast<int>(c.status) << ", base interpreter " << c.hasBasePython);
        // The third field is the reason, left empty here so that statusText is the plain status
        // line.
        const auto content = SetupAssistantDialog::content({c.status, c.hasBasePython, {}});
        EXPECT_EQ(content.statusMark, c.mark);
        EXPECT_EQ(content.statusText, c.statusText);
        EXPECT_EQ(content.buttonText, c.buttonText);
        EXPECT_EQ(content.buttonEnabled, c.buttonEnabled);
        EXPECT_EQ(content.buttonBusy, c.buttonBusy);
        // The warning shows exactly when no base interpreter is available, whatever the status.
        EXPECT_EQ(content.warningShown, !c.hasBasePython);
    }
    // A check that did not answer in time is named after the status.
    const QString reason
        = QStringLiteral("Die Python-Umgebung hat nicht innerhalb von 90 Sekunden geantwortet.");
    // A non-empty reason is appended to the status text after a single space.
    EXPECT_EQ(SetupAssistantDialog::content({Status::notInstalled, true, reason}).statusText,
        notSetUp + u' ' + reason);
}

// A data folder of its own and a fake base interpreter that passes every step. Its venvs get a
// chattier copy, so that the setup's log outgrows the log box as pip's output would.
class SetupAssistantDialogTest : public ::testing::Test {
protected:
    // Members are built in declaration order, so dataHome_ exists before tools() is used here. The
    // wrapper's %1 is the base fake's path: it prints 20 lines, then replaces itself with the fake
    // and passes on the same arguments.
    SetupAssistantDialogTest()
        : basePython_(writeFakePython(tools(), QStringLiteral("python3")))
        , venvPython_("FAKE_VENV_PYTHON",
              writeScript(tools(), QStringLiteral("chatty-python"),
                  QStringLiteral("for i in $(seq 20); do echo \"output line $i\"; done\n"
                                 "exec \"%1\" \"$@\"\n")
                      .arg(basePython_))
                  .toUtf8())
    {
    }

    QString tools() const { return dataHome_.filePath(QStringLiteral("tools")); }

    // The setup button is found as the default button, because its text changes with the status.
    static QPushButton* setupButton(const QDialog& dialog)
    {
        for (QPushButton* button : dialog.findChildren<QPushButton*>()) {
            if (button->isDefault())
                return button;
        }
        ADD_FAILURE() << "no default button";
        return nullptr;
    }

    static QPushButton* closeButton(const QDialog& dialog)
    {
        for (QPushButton* button : dialog.findChildren<QPushButton*>()) {
            if (button->text() == QStringLiteral("Schließen"))
                return button;
        }
        ADD_FAILURE() << "no close button";
        return nullptr;
    }

    // Only visible labels count, so a hidden warning label does not match; the text is compared by
    // prefix.
    static bool showsLabel(const QDialog& dialog, const QString& prefix)
    {
        for (const QLabel* label : dialog.findChildren<QLabel*>()) {
            if (label->isVisible() && label->text().startsWith(prefix))
                return true;
        }
        return false;
    }

    // Pumps events in 20 ms slices for up to 60 seconds while the status is settingUp. The final
    // processEvents delivers the updates queued by the last status change.
    static void waitWhileSettingUp(const PythonEnvironment& environment)
    {
        QElapsedTimer timer;
        timer.start();
        while (environment.status() == Status::settingUp && timer.elapsed() < 60'000)
            QApplication::processEvents(QEventLoop::AllEvents, 20);
        QApplication::processEvents();
    }

    ScopedDataHome dataHome_;
    QString basePython_;
    ScopedEnvironmentVariable venvPython_;
};

TEST_F(SetupAssistantDialogTest, TheButtonRunsTheSetupAndTheLogFollowsIt)
{
    // The only candidate for a base interpreter is the fake.
    PythonEnvironment environment({basePython_});
    auto dialog = std::make_unique<SetupAssistantDialog>(environment);
    dialog->show();
    QApplication::processEvents();
    auto* log = dialog->findChild<QPlainTextEdit*>();
    ASSERT_NE(log, nullptr);
    EXPECT_TRUE(log->toPlainText().isEmpty());
    EXPECT_EQ(log->placeholderText(), QStringLiteral("Noch keine Ausgabe."));
    EXPECT_TRUE(showsLabel(*dialog, QStringLiteral("Noch nicht eingerichtet.")));
    EXPECT_FALSE(showsLabel(*dialog, QStringLiteral("Kein Python 3")));
    EXPECT_EQ(setupButton(*dialog)->text(), QStringLiteral("Jetzt einrichten"));

    setupButton(*dialog)->click();
    QApplication::processEvents();
    // The setup's first line is written at once; the rest waits for the fake's answers.
    ASSERT_EQ(environment.status(), Status::settingUp);
    EXPECT_EQ(log->toPlainText(), environment.setupLog());
    EXPECT_TRUE(log->toPlainText().startsWith(QStringLiteral("▶︎ Verwende Basis-Python")));
    EXPECT_TRUE(showsLabel(*dialog, QStringLiteral("Wird eingerichtet …")));
    EXPECT_EQ(setupButton(*dialog)->text(), QStringLiteral("Wird eingerichtet …"));
    EXPECT_FALSE(setupButton(*dialog)->isEnabled());
    EXPECT_TRUE(closeButton(*dialog)->isEnabled());

    waitWhileSettingUp(environment);
    ASSERT_EQ(environment.status(), Status::ready);
    EXPECT_EQ(log->toPlainText(), environment.setupLog());
    const QScrollBar* bar = log->verticalScrollBar();
    // A maximum above zero shows the 20 chatty lines outgrew the log box, and a value at the
    // maximum shows the log stays scrolled to its end.
    EXPECT_GT(bar->maximum(), 0);
    EXPECT_EQ(bar->value(), bar->maximum());
    EXPECT_EQ(setupButton(*dialog)->text(), QStringLiteral("Neu einrichten"));
    EXPECT_TRUE(setupButton(*dialog)->isEnabled());

    // Setting up again and closing at once: the setup runs on without the dialog.
    setupButton(*dialog)->click();
    closeButton(*dialog)->click();
    // Destroying the dialog while the setup runs must not stop or break the environment's setup.
    dialog.reset();
    EXPECT_EQ(environment.status(), Status::settingUp);
    waitWhileSettingUp(environment);
    EXPECT_EQ(environment.status(), Status::ready);
    EXPECT_TRUE(environment.setupLog().endsWith(
        QStringLiteral("\n✅ Setup abgeschlossen – Stem-Verarbeitung bereit.\n")));
}

TEST_F(SetupAssistantDialogTest, WithoutBaseInterpreterWarnsAndBlocksTheButtonUntilOneAppears)
{
    const QString candidates = dataHome_.filePath(QStringLiteral("candidates"));
    // This candidate path does not exist yet, so no base interpreter is found at first.
    PythonEnvironment environment({QDir(candidates).filePath(QStringLiteral("python3"))});
    SetupAssistantDialog dialog(environment);
    dialog.show();
    QApplication::processEvents();
    EXPECT_TRUE(showsLabel(dialog,
        QStringLiteral(
            "Kein Python 3 gefunden. Bitte zuerst »sudo apt install python3 python3-venv« "
            "ausführen.")));
    EXPECT_FALSE(setupButton(dialog)->isEnabled());

    // An interpreter and a working environment appear; the next status change redraws.
    writeFakePython(candidates, QStringLiteral("python3"));
    // Putting the fake where pythonPath() points gives refreshStatus a working environment to
    // report as ready.
    QDir().mkpath(QFileInfo(PythonEnvironment::pythonPath()).path());
    ASSERT_TRUE(QFile::copy(basePython_, PythonEnvironment::pythonPath()));
    // The dialog is never touched here, so it must update from the environment's status change
    // alone.
    awaitFuture(environment.refreshStatus());
    ASSERT_EQ(environment.status(), Status::ready);
    EXPECT_FALSE(showsLabel(dialog, QStringLiteral("Kein Python 3")));
    EXPECT_TRUE(setupButton(dialog)->isEnabled());
    EXPECT_EQ(setupButton(dialog)->text(), QStringLiteral("Neu einrichten"));
}

} // namespace
