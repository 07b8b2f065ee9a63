#pragma once

#include <QtCore/QMetaType>
#include <QtCore/QString>

namespace ai_notify {
namespace protocol {

/// An error of the push SDK. Type 16 means the gateway denied the user; detail is then JSON text
/// such as {"code": ..., "msg": ...}.
struct ErrorInfo
{
    enum Type { UserDenied = 16 };

    int type = 0;
    int code = 0;
    QString message; ///< human-readable text of the SDK, never parsed
    int retryAfterMs = 0; ///< the SDK's hint when it will try again, 0 when it will not
    QString detail;
};

} // namespace protocol
} // namespace ai_notify

Q_DECLARE_METATYPE(ai_notify::protocol::ErrorInfo)
