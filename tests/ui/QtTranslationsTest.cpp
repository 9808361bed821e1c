/*
 * Installs Qt's German translations into the running application and checks that Qt's standard
 * buttons and its own file dialog come out translated. The translator stays on the application
 * instance, so it also affects widgets built later in the same process.
 */
#include "ui/shell/QtTranslations.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QPushButton>
#include <gtest/gtest.h>

using namespace velvora;

namespace {

// Qt's own file dialog and standard buttons speak German inside the German program.
TEST(QtTranslationsTest, QtsOwnDialogsSpeakGerman)
{
    ASSERT_TRUE(installQtGermanTranslations(*QApplication::instance()));

    QDialogButtonBox buttons(QDialogButtonBox::Open | QDialogButtonBox::Cancel);
    EXPECT_EQ(buttons.button(QDialogButtonBox::Open)->text(), QStringLiteral("Öffnen"));
    EXPECT_EQ(buttons.button(QDialogButtonBox::Cancel)->text(), QStringLiteral("Abbrechen"));

    QFileDialog dialog;
    // Without the native dialog its labels are Qt widgets that findChildren can see.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    QStringList labels;
    for (const QLabel* label : dialog.findChildren<QLabel*>())
        labels << label->text();
    // Checks that the English label texts are gone rather than matching exact German wording.
    EXPECT_FALSE(labels.contains(QStringLiteral("Look in:"))) << labels.join(u'|').toStdString();
    EXPECT_FALSE(labels.contains(QStringLiteral("File &name:"))) << labels.join(u'|').toStdString();
}

} // namespace
