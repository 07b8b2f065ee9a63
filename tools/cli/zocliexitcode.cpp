#include "zocliexitcode.h"

namespace ZoCliExitCode {

bool isError(const QJsonObject& data)
{
    const QJsonValue code = data.value(QStringLiteral("code"));
    if (code.isDouble() && code.toDouble() != 0)
        return true;
    // An answer that reports a failure is delivered whole: its own "data" says so.
    return data.value(QStringLiteral("data"))
        .toObject()
        .value(QStringLiteral("msg_failed"))
        .toBool(false);
}

Code forResult(const QJsonObject& data)
{
    if (!isError(data))
        return Success;
    const int code = data.value(QStringLiteral("code")).toInt(0);
    const QString msg = data.value(QStringLiteral("msg")).toString();
    // The client's own codes; every other code comes from the service.
    switch (code) {
    case 401:
        return msg == QLatin1String("The user is not connected to the server") ? Transport
                                                                               : ServiceError;
    case 500:
        return msg == QLatin1String("wait response timeout") ? Timeout : ServiceError;
    case 60003: // the answer is not JSON
    case 60004: // the answer cannot be decrypted
    case 60006: // network or TLS failure
    case 60008: // no RSA key from the key service
    case 60009: // the service's RSA key cannot be used
        return Transport;
    case 60005: // an invalid or unsafe request value
    case 60011: // another request took over the request id
    case 41301: // the push SDK: too large for the push connection
        return Usage;
    case 50301: // the push SDK: no push connection
    case 50302: // the push SDK: the push connection dropped mid-answer
        return Transport;
    case 60007:
        return Timeout;
    case 60010: // the profile's AES key cannot be used
        return Configuration;
    default:
        break;
    }
    return ServiceError;
}

} // namespace ZoCliExitCode
