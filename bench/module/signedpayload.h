#pragma once

// A request envelope as the push gateway checks it, made by hand: the header set with its MD5 and
// HMAC-SHA1 signature around an "echo" body, serialised as the Thrift event payload.
#include "gen-cpp/eventpayload_types.h"

#include <QtCore/QByteArray>
#include <QtCore/QCryptographicHash>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QMessageAuthenticationCode>
#include <memory>
#include <string>
#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/transport/TBufferTransports.h>

/// The payload of request n: {"action":"echo","data":{"text":text}}; text empty: "round trip n".
inline QByteArray signedEchoPayload(
    int n, const char* accessId, const char* signKey, const QString& text = {})
{
    const QByteArray body = QJsonDocument(
        QJsonObject { { QStringLiteral("action"), QStringLiteral("echo") },
            { QStringLiteral("data"),
                QJsonObject { { QStringLiteral("text"),
                    text.isEmpty() ? QStringLiteral("round trip %1").arg(n) : text } } } })
                                .toJson(QJsonDocument::Compact);
    const QByteArray md5 = QCryptographicHash::hash(body, QCryptographicHash::Md5).toHex();
    const QByteArray sign
        = QMessageAuthenticationCode::hash(md5, QByteArray(signKey), QCryptographicHash::Sha1)
              .toHex();
    cloudnotify::proto::clouddisk::EventPayload payload;
    payload.header = { { "request_id", "bench-" + std::to_string(n) }, { "client_type", "qel-pc" },
        { "access_id", accessId }, { "content_md5", md5.toStdString() },
        { "signature", sign.toStdString() } };
    payload.event_data.assign(body.constData(), static_cast<std::size_t>(body.size()));
    auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
    apache::thrift::protocol::TCompactProtocol protocol(buffer);
    payload.write(&protocol);
    const std::string bytes = buffer->getBufferAsString();
    return QByteArray(bytes.data(), static_cast<int>(bytes.size()));
}
