#pragma once

class QCoreApplication;

namespace velvora {

// Qt's own dialogs and buttons (the file importer's "Suchen in", "Dateiname", "Öffnen",
// "Abbrechen") in German, like the rest of the program, whatever the desktop's language. Loads
// Qt's German catalogues from Qt's translations folder into `app`; false when they are missing
// (Qt then speaks English).
bool installQtGermanTranslations(QCoreApplication& app);

} // namespace velvora
