#include "security/keyserviceanswer.h"

#include "common/quoteddata.h"
#include "host/jsonhelper.h"

#include <QtCore/QJsonObject>
#include <QtCore/QJsonValue>
#include <QtCore/QVariant>
#include <limits>

namespace {

// A JSON number or decimal text as a 64-bit integer. Numbers beyond the range saturate instead of
// overflowing the conversion.
qint64 toInt64(const QJsonValue& value)
{
    if (value.isDouble()) {
        const double d = value.toDouble();
        // The bound sits a little below 2^63 (about 9.223e18), so 9.21e18 already becomes the
        // maximum.
        if (d >= 9.2e18)
            return std::numeric_limits<qint64>::max();
        if (d <= -9.2e18)
            return std::numeric_limits<qint64>::min();
    }
    // Text such as "3600000" is parsed here; text that is no number gives 0, which the ttl check
    // below rejects.
    return value.toVariant().toLongLong();
}

// The "code" member as decimal text; missing or not a number counts as 0.
QString codeText(const QJsonValue& code)
{
    if (!code.isDouble())
        return QStringLiteral("0");
    const double d = code.toDouble();
    // The range tests come first because casting an out-of-range double is undefined. 40001
    // survives the round trip and prints as "40001"; 1.5 does not and takes the general format
    // below.
    if (d > -9.2e18 && d < 9.2e18 && static_cast<double>(static_cast<qint64>(d)) == d)
        return QString::number(static_cast<qint64>(d));
    return QString::number(d, 'g', 17);
}

// The data object as a failure text quotes it: bounded.
QString dataText(const QJsonObject& data)
{
    return ZoAiChat::quotedData(JsonHelper::convertQJsonToString(data).toUtf8());
}

} // namespace

KeyServiceAnswer readKeyServiceAnswer(const QByteArray& body)
{
    KeyServiceAnswer answer;
    const QJsonObject response = JsonHelper::convertByteArrayToQJson(body);
    const QJsonValue code = response.value(QLatin1String("code"));
    const bool success = !code.isDouble() || code.toDouble() == 0.0;
    const QJsonObject data = response.value(QLatin1String("data")).toObject();
    if (!success || data.isEmpty()) {
        answer.failure = QStringLiteral("invalid response, code: [%1], data: [%2]")
                             .arg(codeText(code), dataText(data));
        return answer;
    }
    answer.hasData = true;
    answer.ttl = toInt64(data.value(QLatin1String("ttl")));
    answer.rsaId = data.value(QLatin1String("id")).toString();
    answer.publicKey = data.value(QLatin1String("public_key")).toString();
    if (answer.ttl < 1 || answer.rsaId.isEmpty() || answer.publicKey.isEmpty())
        answer.failure
            = QStringLiteral("invalid data in ttl or rsa id or public key, code: [%1], data: [%2]")
                  .arg(QStringLiteral("0"), dataText(data));
    return answer;
}
