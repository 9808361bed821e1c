#pragma once

#include <QString>
#include <exception>

namespace velvora {

// How a write that the database refused for good is told. The debug log keeps the database's
// own words; the user reads which change was lost, its cause in German and that the screen
// shows what is stored again.
struct RefusedWrite {
    QString logLine;
    QString notice;
};

// `action` names the change in German ("Tanzstil", "Playlist anlegen"); `error` is what the
// write threw.
[[nodiscard]] RefusedWrite refusedWrite(const QString& action, const std::exception_ptr& error);

} // namespace velvora
