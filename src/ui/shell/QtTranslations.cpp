/*
 * Loads Qt's German qtbase catalogue into a translator held by a unique_ptr, so the translator is
 * freed on any failure. Once installed, it is made a child of the application object, which
 * deletes it.
 */
#include "ui/shell/QtTranslations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>
#include <memory>

namespace velvora {

bool installQtGermanTranslations(QCoreApplication& app)
{
    auto translator = std::make_unique<QTranslator>();
    // "qtbase" holds the texts of the widgets and their dialogs.
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    const QLocale german(QLocale::German, QLocale::Germany);
    if (!translator->load(german, QStringLiteral("qtbase"), QStringLiteral("_"), folder))
        return false;
    if (!QCoreApplication::installTranslator(translator.get()))
        return false;
    translator.release()->setParent(&app);
    return true;
}

} // namespace velvora
