/*
 * Drives the debug log dialog against the program's shared DebugLog. It covers copying the whole
 * log, and clearing it so it stays empty across a close and reopen. It also covers the scroll
 * position on opening and on new lines, whether a log change is appended to the view or replaces
 * its text, and whether the view's font reaches a glyph for each emoji the log's lines start with.
 * After changing the log, most tests let pending events run before reading the view.
 */
#include "ui/shell/DebugLogDialog.h"

#include "core/DebugLog.h"
#include "support/FakeTools.h"
#include "ui/shell/LogTextView.h"

#include <QApplication>
#include <QClipboard>
#include <QGlyphRun>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTextLayout>
#include <gtest/gtest.h>

using namespace velvora;

namespace {

// The log is the program's shared one; every test starts and ends with it empty.
class DebugLogDialogTest : public ::testing::Test {
protected:
    DebugLogDialogTest() { log_.setText(QString()); }
    ~DebugLogDialogTest() override { log_.setText(QString()); }

    // Finds a push button by its visible label; when none matches, it records a failure and
    // returns null.
    static QPushButton* button(const QDialog& dialog, const QString& text)
    {
        for (QPushButton* button : dialog.findChildren<QPushButton*>()) {
            if (button->text() == text)
                return button;
        }
        ADD_FAILURE() << "no button " << text.toStdString();
        return nullptr;
    }

    static QPlainTextEdit* view(const QDialog& dialog)
    {
        return dialog.findChild<QPlainTextEdit*>();
    }

    static QString lines(int count)
    {
        QString text;
        for (int i = 0; i < count; ++i)
            text += QStringLiteral("[12:00:00] line %1\n").arg(i);
        return text;
    }

    DebugLog& log_ = DebugLog::shared();
};

TEST_F(DebugLogDialogTest, CopyPutsTheWholeLogOnTheClipboard)
{
    DebugLogDialog dialog(log_);
    dialog.show();
    // The clipboard is primed with other text first, so copying the empty log must overwrite it
    // rather than leave it alone; 3000 lines check that nothing is cut off.
    for (const QString& text : {QString(), lines(3000)}) {
        log_.setText(text);
        QGuiApplication::clipboard()->setText(QStringLiteral("stale"));
        button(dialog, QStringLiteral("Kopieren"))->click();
        EXPECT_EQ(QGuiApplication::clipboard()->text(), text);
    }
}

TEST_F(DebugLogDialogTest, ClearingLastsAcrossClosingAndReopening)
{
    log_.log(QStringLiteral("first"));
    DebugLogDialog dialog(log_);
    dialog.show();
    QApplication::processEvents();
    EXPECT_TRUE(view(dialog)->toPlainText().endsWith(QStringLiteral("first\n")));

    button(dialog, QStringLiteral("Leeren"))->click();
    QApplication::processEvents();
    EXPECT_EQ(log_.text(), QString());
    EXPECT_TRUE(view(dialog)->toPlainText().isEmpty());

    // Return pressed inside the view closes the dialog by hiding it, so show() below reopens the
    // same instance with its view.
    QTest::keyClick(view(dialog), Qt::Key_Return);
    EXPECT_FALSE(dialog.isVisible());
    dialog.show();
    QApplication::processEvents();
    EXPECT_TRUE(view(dialog)->toPlainText().isEmpty());
    EXPECT_EQ(view(dialog)->placeholderText(), QStringLiteral("Noch keine Einträge."));

    log_.log(QStringLiteral("next"));
    QApplication::processEvents();
    EXPECT_TRUE(view(dialog)->toPlainText().endsWith(QStringLiteral("next\n")));
}

TEST_F(DebugLogDialogTest, OpensAtTheTopAndFollowsNewLines)
{
    // 500 lines are more than the view shows, so the scroll bar has a range and a value of 0
    // really means it opened at the top.
    log_.setText(lines(500));
    DebugLogDialog dialog(log_);
    dialog.show();
    QApplication::processEvents();
    const QScrollBar* bar = view(dialog)->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0);
    EXPECT_EQ(bar->value(), 0);

    log_.log(QStringLiteral("new line"));
    QApplication::processEvents();
    // A new line moves the view to the bottom, even though it opened at the top.
    EXPECT_GT(bar->value(), 0);
    EXPECT_EQ(bar->value(), bar->maximum());
}

TEST_F(DebugLogDialogTest, GrowthIsAppendedOtherChangesReplaceTheText)
{
    struct Case {
        const char* name;
        QString next;
        bool appended; // a selection survives only an append
    };
    const QString shown = QStringLiteral("[12:00:00] a\n[12:00:01] b\n");
    const Case cases[] = {
        {"a line more", shown + QStringLiteral("[12:00:02] c\n"), true},
        {"trimmed at the front", QStringLiteral("[12:00:01] b\n[12:00:02] c\n[12:00:03] d\n"),
            false},
        {"cleared", QString(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log_.setText(shown);
        DebugLogDialog dialog(log_);
        dialog.show();
        QApplication::processEvents();
        QPlainTextEdit* text = view(dialog);
        // Selects the first five characters. This selection may survive only when the new text
        // starts with the shown text, as in the first case.
        QTextCursor selection(text->document());
        selection.setPosition(0);
        selection.setPosition(5, QTextCursor::KeepAnchor);
        text->setTextCursor(selection);

        log_.setText(c.next);
        QApplication::processEvents();
        EXPECT_EQ(text->toPlainText(), c.next);
        EXPECT_EQ(text->textCursor().hasSelection(), c.appended);
    }
}

// The log's lines start with emoji ("📦 Modell: …", "❌ Import fehlgeschlagen …"); each must
// reach a font that has it, or the line starts with an empty box.
TEST_F(DebugLogDialogTest, TheLogsEmojiHaveAGlyph)
{
    LogTextView view(QStringLiteral("Noch keine Einträge."));
    for (const QString& emoji : {QStringLiteral("📦"), QStringLiteral("📚"), QStringLiteral("📊"),
             QStringLiteral("❌"), QStringLiteral("🔀")}) {
        SCOPED_TRACE(emoji.toStdString());
        // Laying out each emoji with the view's own font lets font fallback pick the font actually
        // used. Glyph index 0 is a font's missing glyph, so every index must be non-zero, and at
        // least one glyph must come out.
        QTextLayout layout(emoji, view.font());
        layout.beginLayout();
        layout.createLine();
        layout.endLayout();
        int glyphs = 0;
        for (const QGlyphRun& run : layout.glyphRuns()) {
            for (const quint32 index : run.glyphIndexes()) {
                ++glyphs;
                EXPECT_NE(index, 0u) << "drawn as the missing-glyph box with "
                                     << run.rawFont().familyName().toStdString();
            }
        }
        EXPECT_GT(glyphs, 0);
    }
}

} // namespace
