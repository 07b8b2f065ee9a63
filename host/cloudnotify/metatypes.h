#pragma once

#include "host/cloudnotify/errorinfo.h"
#include "host/cloudnotify/messageitem.h"

#include <QtCore/QMap>
#include <QtCore/QString>

namespace ai_notify {
namespace protocol {

/// Registers the push SDK's value types under their qualified names. Their signals cross threads
/// (a plug-in may emit from a thread of its own) and are connected by their SIGNAL() texts, so the
/// names must be known to the meta-type system before the first connection. Idempotent and
/// thread-safe.
inline void registerMetaTypes()
{
    qRegisterMetaType<MessageItem>("ai_notify::protocol::MessageItem");
    qRegisterMetaType<ErrorInfo>("ai_notify::protocol::ErrorInfo");
    qRegisterMetaType<QMap<QString, QString>>("QMap<QString,QString>");
}

} // namespace protocol
} // namespace ai_notify
