/*
 * Checks the About box in four parts: the static version text rule, the value rows a dialog fills
 * from the application version, the build number and a fixed bundle identifier, the fixed width
 * that a long tagline must wrap inside, and Return accepting and hiding the box. Tests that change
 * the application version use the fixture, whose destructor puts back the version read when it was
 * constructed.
 */
#include "ui/shell/AboutDialog.h"

#include "core/MainThreadWatchdog.h"

#include <QCoreApplication>
#include <QLabel>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>
#include <optional>

using namespace velvora;

namespace {

// The version is the application's; every test leaves it as it found it.
class AboutDialogTest : public ::testing::Test {
protected:
    ~AboutDialogTest() override { QCoreApplication::setApplicationVersion(savedVersion_); }

    // Looks up a value label by object name. A missing label yields a marked string, so the
    // comparison fails with that name in its message instead of dereferencing null.
    static QString text(const AboutDialog& dialog, const char* objectName)
    {
        const auto* label = dialog.findChild<QLabel*>(QString::fromLatin1(objectName));
        return label ? label->text()
                     : QStringLiteral("<no label %1>").arg(QString::fromLatin1(objectName));
    }

private:
    QString savedVersion_ = QCoreApplication::applicationVersion();
};

// A stored version is shown exactly as stored, surrounding spaces included; only an absent one
// becomes an en dash.
TEST(AboutDialogVersionTextTest, ShowsTheStoredVersionOrAnEnDash)
{
    const struct {
        std::optional<QString> stored;
        QString shown;
    } cases[] = {
        {std::nullopt, QStringLiteral("–")},
        {QStringLiteral("0.1"), QStringLiteral("0.1")},
        {QStringLiteral(" 2.0 (beta) "), QStringLiteral(" 2.0 (beta) ")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AboutDialog::versionText(c.stored), c.shown) << c.shown.toStdString();
}

TEST_F(AboutDialogTest, RowsShowBuildVersionAndBundleIdentifier)
{
    const struct {
        QString applicationVersion;
        QString shown;
    } cases[] = {
        {QStringLiteral("1.4.2"), QStringLiteral("1.4.2")},
        {QString(), QStringLiteral("–")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown.toStdString());
        // An empty application version counts as none, so the row shows the same en dash as
        // versionText(std::nullopt).
        QCoreApplication::setApplicationVersion(c.applicationVersion);
        AboutDialog dialog;
        EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Über Velvora"));
        EXPECT_EQ(text(dialog, "buildValue"), QString::number(MainThreadWatchdog::buildNumber));
        EXPECT_EQ(text(dialog, "versionValue"), c.shown);
        EXPECT_EQ(text(dialog, "bundleIdValue"), QStringLiteral("app.velvora.Velvora"));
    }
}

TEST_F(AboutDialogTest, LongTaglineWrapsInsideTheFixedWidth)
{
    // The short box is the height reference: both boxes must keep the fixed width, so extra
    // tagline text can only make the long box taller.
    AboutDialog shortBox;
    shortBox.show();

    AboutDialog longBox;
    auto* tagline = longBox.findChild<QLabel*>(QStringLiteral("tagline"));
    ASSERT_NE(tagline, nullptr);
    tagline->setText(QStringLiteral(
        "Eine Zeile, die so lang ist, dass sie in dem schmalen Fenster auf viele Zeilen "
        "umbrechen muss, ohne dass ein einziges Wort verloren geht oder abgeschnitten "
        "wird, auch nicht das letzte."));
    longBox.show();

    EXPECT_EQ(shortBox.width(), AboutDialog::fixedWidth);
    EXPECT_EQ(longBox.width(), AboutDialog::fixedWidth);
    // The tagline keeps 28 clear on each side of the fixed width. It must also be at least as tall
    // as its wrapped text needs, so no line is clipped, and taller than three font lines, so it
    // really wrapped.
    EXPECT_LE(tagline->width(), AboutDialog::fixedWidth - 2 * 28);
    EXPECT_GE(tagline->height(), tagline->heightForWidth(tagline->width()))
        << "the tagline is cut short";
    EXPECT_GT(tagline->height(), 3 * tagline->fontMetrics().height());
    EXPECT_GT(longBox.height(), shortBox.height());
}

TEST_F(AboutDialogTest, ReturnClosesTheBox)
{
    AboutDialog dialog;
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    QSignalSpy accepted(&dialog, &QDialog::accepted);

    QTest::keyClick(&dialog, Qt::Key_Return);

    EXPECT_EQ(accepted.count(), 1);
    EXPECT_FALSE(dialog.isVisible());
}

} // namespace
