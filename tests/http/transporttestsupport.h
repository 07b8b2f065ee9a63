#pragma once

#include "http/zocurlreply.h"
#include "httptestsupport.h"
#include "loopbackhttpserver.h"

#include <QtCore/QStringList>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkReply>
#include <gtest/gtest.h>
#include <ostream>

/// Readable failure messages for the texts compared here.
inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

namespace transporttest {

enum class Transport {
    Curl,
    Qt,
};

inline std::ostream& operator<<(std::ostream& out, Transport t)
{
    return out << (t == Transport::Curl ? "curl" : "qt");
}

/// Chooses the transport of the client's manager through the host setting.
inline void useTransport(Transport t)
{
    ZoHostProfile::instance().setValue(QStringLiteral("http/transport"),
        t == Transport::Curl ? QStringLiteral("curl") : QStringLiteral("qt"));
}

/// One reply watched from its creation to its end.
struct Outcome
{
    /// "read", "error" and "finished" in the order they came; repeated reads count once.
    QStringList events;
    QVariant status;
    QString reason;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QString errorString;
    QList<QNetworkReply::RawHeaderPair> headers;
    QByteArray body;
    bool servedByCurl = false;
    int finishedCount = 0;
};

/// Sends request (POST with body, or GET when body is null) and waits for its end.
inline Outcome send(
    QNetworkAccessManager& manager, const QNetworkRequest& request, const QByteArray* body)
{
    QNetworkReply* reply = body ? manager.post(request, *body) : manager.get(request);
    Outcome o;
    o.servedByCurl = qobject_cast<ZoCurlReply*>(reply) != nullptr;
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [&o, reply] {
        if (o.events.isEmpty() || o.events.last() != QLatin1String("read"))
            o.events.append(QStringLiteral("read"));
        o.body += reply->readAll();
    });
    QObject::connect(reply, &QNetworkReply::errorOccurred, reply,
        [&o](QNetworkReply::NetworkError) { o.events.append(QStringLiteral("error")); });
    QObject::connect(reply, &QNetworkReply::finished, reply, [&o, reply] {
        o.events.append(QStringLiteral("finished"));
        ++o.finishedCount;
        o.body += reply->readAll();
        o.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        o.reason = reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
        o.error = reply->error();
        o.errorString = reply->errorString();
        o.headers = reply->rawHeaderPairs();
    });
    EXPECT_TRUE(zoai::test::waitFor([&] { return o.finishedCount > 0; }, 30000));
    delete reply;
    return o;
}

inline QNetworkRequest requestTo(const QString& url)
{
    return QNetworkRequest(QUrl(url, QUrl::TolerantMode));
}

using httptest::closedPort;

} // namespace transporttest
