/*
 * Builds the ids and headers under which the client presents itself to the service. A request id
 * joins the current time, a host part that stays fixed for the process, and a random tail. The
 * header set takes an id from its caller and reads version, channel, language and device values
 * from the host at each call. Text is handled as QString and leaves as UTF-8.
 */
#include "env/clientidentity.h"

#include "host/zodcinfocdetail.h"
#include "host/zortinfo.h"

#include <QtCore/QDateTime>
#include <QtCore/QRandomGenerator64>
#include <QtCore/QUuid>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QNetworkInterface>

namespace ZoAiChat {

namespace {

std::string utf8(const QString& text)
{
    return text.toStdString();
}

// "_" + host part + "_". The host part ties ids to a machine without spelling out its address.
QString computeHostPart()
{
    const QList<QHostAddress> addresses = QNetworkInterface::allAddresses();
    for (const QHostAddress& address : addresses) {
        if (address.isLoopback() || address.protocol() != QAbstractSocket::IPv4Protocol)
            continue;
        const quint32 ip = address.toIPv4Address();
        return QStringLiteral("_%1.%2_").arg((ip >> 8) & 0xFFu).arg(ip & 0xFFu);
    }
    const quint32 random = QRandomGenerator64::global()->bounded(quint32(1000000));
    // Padded with zeros to keep the width: 42 gives "_000042_".
    return QStringLiteral("_%1_").arg(random, 6, 10, QLatin1Char('0'));
}

const QString& hostPart()
{
    static const QString part = computeHostPart();
    return part;
}

} // namespace

std::string generateRequestId()
{
    // Id128 writes the UUID without braces and dashes, so the first 12 characters are all hex
    // digits.
    const QString id = QString::number(QDateTime::currentMSecsSinceEpoch()) + hostPart()
        + QUuid::createUuid().toString(QUuid::Id128).left(12);
    return utf8(id);
}

HeaderSet clientHeaderSet(const QString& requestId, const QString& component)
{
    return HeaderSet {
        { "X-Client-Request-ID", utf8(requestId) },
        { "X-Client-Product", "QEL" },
        { "X-Client-Type", "qel-pc" },
        { "X-Client-Component", utf8(component) },
        { "X-Client-Version", utf8(zort::info::version()) },
        { "X-Client-Channel", utf8(zort::product::distribNumber()) },
        { "X-Client-Language", utf8(zort::i18n::uiLanguage(true)) },
        { "X-Client-HDID1", utf8(ZoDcInfoCDetail::getHdid()) },
        { "X-Client-HDID3", utf8(ZoDcInfoCDetail::getHdid3()) },
        { "X-Client-Device-ID", utf8(ZoDcInfoCDetail::getUuid()) },
    };
}

} // namespace ZoAiChat
