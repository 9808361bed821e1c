/*
 * Builds the layer's single exception type, keeping the kind and SQLite result code beside the
 * message.
 */
#include "platform/db/DatabaseError.h"

namespace velvora {

DatabaseError::DatabaseError(Kind kind, const QString& message, int resultCode)
    : std::runtime_error(message.toStdString())
    , kind_(kind)
    , resultCode_(resultCode)
{
}

} // namespace velvora
