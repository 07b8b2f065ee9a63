#include "engine/zoaichatclientimpl.h"

#include "host/zoxlogger.h"

#include <QtCore/QJsonObject>

namespace {
const QString kCategory = QStringLiteral("ZoAiChatClient");
}

ZoAiChatClientImpl::ZoAiChatClientImpl(QObject* parent)
    : QObject(parent)
{
    ZoxLogger::writeInfo(kCategory, QStringLiteral("ZoAiChatClientImpl::ZoAiChatClientImpl "));
}

ZoAiChatClientImpl::~ZoAiChatClientImpl()
{
    ZoxLogger::writeInfo(kCategory, QStringLiteral("ZoAiChatClientImpl::~ZoAiChatClientImpl "));
}

void ZoAiChatClientImpl::request(const char*, const char*, const QJsonValue& params,
                                 const QJsonValue&, std::function<bool(QJsonValue, bool)> callback)
{
    if (!callback)
        return;
    const bool useHttp = params[QLatin1String("use_http")].toBool(false);
    const QString path = params[QLatin1String("api_path")].toString();
    const QString method = params[QLatin1String("api_method")].toString().toLower();
    if (useHttp && (path.isEmpty() || (method != QLatin1String("post") && method != QLatin1String("get")))) {
        ZoxLogger::writeWarning(kCategory, QStringLiteral("ZoAiChatClientImpl::request invalid HTTP request"));
        callback(QJsonObject { { QStringLiteral("data"),
                                 QJsonObject { { QStringLiteral("code"), 60005 },
                                               { QStringLiteral("msg"), QStringLiteral("use HTTP but method or path is invalid") } } } },
                 true);
        return;
    }
    ZoxLogger::writeWarning(kCategory, QStringLiteral("ZoAiChatClientImpl::request agent is nullptr"));
    callback(QJsonObject { { QStringLiteral("data"),
                             QJsonObject { { QStringLiteral("code"), 401 },
                                           { QStringLiteral("msg"), QStringLiteral("The user is not connected to the server") } } } },
             true);
}
