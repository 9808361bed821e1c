#include "platform/db/DatabaseError.h"

namespace velvora {

DatabaseError::DatabaseError(Kind kind, const QString& message)
    : std::runtime_error(message.toStdString())
    , kind_(kind)
{
}

} // namespace velvora
