#include "chatresult.h"

#include <QtCore/QJsonObject>

ChatResult ChatResult::read(const QJsonValue& result)
{
    const QJsonObject data = result.toObject().value(QStringLiteral("data")).toObject();
    ChatResult out;
    out.code = data.value(QStringLiteral("code")).toInt();
    // A failed answer is handed over whole, so its own "data" may say "msg_failed" while its
    // code is 0.
    const bool msgFailed = data.value(QStringLiteral("data"))
                               .toObject()
                               .value(QStringLiteral("msg_failed"))
                               .toBool();
    out.failed = out.code != 0 || msgFailed;
    if (out.failed) {
        out.message = data.value(QStringLiteral("msg")).toString();
        return out;
    }
    out.content = data.value(QStringLiteral("content")).toString();
    out.reasoning = data.value(QStringLiteral("reasoning")).toString();
    out.sessionId = data.value(QStringLiteral("chat_sess_id")).toString();
    return out;
}
