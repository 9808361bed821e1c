#pragma once

#include <QString>

namespace velvora {

class DatabaseError;

// What a failed SQLite call means for the user, in German, by its result code (sqlite3.h's
// SQLITE_*, primary or extended): "Der Datenträger ist voll …". A code it does not know still
// says that the library failed, with the code for whoever reads the debug log. SQLite's own
// English words go to the debug log only.
[[nodiscard]] QString sqliteErrorText(int resultCode);

// The German cause of `error`: by its SQLite result code where it has one, else by its kind.
[[nodiscard]] QString databaseErrorText(const DatabaseError& error);

} // namespace velvora
