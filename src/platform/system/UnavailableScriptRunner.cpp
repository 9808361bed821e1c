/*
 * Fails every script run without looking at the source, returning the fixed message as the error
 * text.
 */
#include "platform/system/UnavailableScriptRunner.h"

namespace velvora {

QString UnavailableScriptRunner::message()
{
    return QStringLiteral("Die Music-App ist auf diesem System nicht verfügbar.");
}

ScriptRunner::Outcome UnavailableScriptRunner::run(const QString& /*source*/)
{
    return {Outcome::Kind::failed, message()};
}

} // namespace velvora
