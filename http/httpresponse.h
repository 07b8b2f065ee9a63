#pragma once

#include "common/zoairequestinfo.h"
#include "host/cloudnotify/messageitem.h"
#include "http/httplinereader.h"
#include "http/httpstreamreader.h"
#include "http/zoaihttpanswersink.h"

#include <QtCore/QByteArray>
#include <QtCore/QJsonObject>
#include <QtNetwork/QNetworkReply>

// What comes back on an HTTP reply: a JSON body or a server-sent event stream, cut into units (one
// data line, or what is left when the reply ends), decrypted where payload encryption applies and
// handed to the engine (the sink) in the same message form as answers of the long connection. All
// of it runs on the engine's thread. Every handler looks its request up first and does nothing
// when the request has ended, or when the reply is no longer the one the request waits for (a
// request re-sent after a key refresh). A handler may run the caller's callback; the sink and the
// reply outlive it, as the engine and its replies are only ever deleted from the event loop.

/// The reply has more bytes: hands over every unit they complete, as they arrive. Heartbeat events
/// go to the sink's onHttpHeartbeatResponse, every other unit to onHttpResponse. reader is the
/// reply's own, for its whole life.
void onHttpReadyRead(ZoAiHttpAnswerSink& sink, QNetworkReply* reply, HttpStreamReader& reader,
    const ZoAiChat::RequestInfo& request);
/// The reply ended, cleanly or with a network error after its status: what is left is the last
/// line. A request that still waits for this reply then ends at once with 60006, since nothing
/// more can come. The reply is scheduled for deletion.
void onHttpFinished(ZoAiHttpAnswerSink& sink, QNetworkReply* reply, HttpStreamReader& reader,
    const ZoAiChat::RequestInfo& request);
/// A transport failure without HTTP status ends the request with 60006; replies with a status are
/// left to onHttpFinished.
void onHttpError(ZoAiHttpAnswerSink& sink, QNetworkReply* reply, QNetworkReply::NetworkError code);
/// Handles one unit: decrypts it, re-queues the request at the key manager when the service
/// refused its key, and delivers the answer or the error.
void onHttpResponse(ZoAiHttpAnswerSink& sink, QNetworkReply* reply, const QByteArray& unit,
    bool finished, const ZoAiChat::RequestInfo& request);
/// The message form of one answer: the reply's headers under envelope names, "status",
/// "request_id" and "response_order_seq"; the body is the answer's compact JSON.
ai_notify::protocol::MessageItem buildHttpMessage(QNetworkReply* reply, const QJsonObject& answer);

/// Whether a reply's Content-Type names an event stream ("text/event-stream", parameters and
/// letter case aside). Any other reply is a single answer.
bool isEventStreamType(const QByteArray& contentType);
/// The header map of an answer's message: the reply's header pairs under envelope names (later
/// duplicates win), then "status", "request_id" and "response_order_seq", which no reply header
/// can replace.
ZoAiChat::HeaderSet httpMessageHeader(const QList<QNetworkReply::RawHeaderPair>& replyHeaders,
    const QString& status, const QByteArray& requestId, const QJsonObject& answer);
