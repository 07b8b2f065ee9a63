#pragma once

#include "engine/zoairequestinfo.h"
#include "host/cloudnotify/messageitem.h"

#include <QtCore/QByteArray>
#include <QtCore/QJsonObject>
#include <QtNetwork/QNetworkReply>

class QIODevice;
class ZoAiChatClientImpl;

// What comes back on an HTTP reply: a JSON body or a server-sent event stream, cut into units (one
// data line, or what is left when the reply ends), decrypted where payload encryption applies and
// handed to the engine in the same message form as answers of the long connection. All of it runs
// on the engine's thread. Every handler looks its request up first and does nothing when the
// request has ended, or when the reply is no longer the one the request waits for (a request
// re-sent after a key refresh).

/// The reply can deliver complete lines: reads them one at a time, as they arrive. Heartbeat
/// events go to the engine's onHttpHeartbeatResponse, every other data line to onHttpResponse.
void onHttpReadyRead(
    ZoAiChatClientImpl* engine, QNetworkReply* reply, const ZoAiChat::RequestInfo& request);
/// The reply ended: what is still unread is one last unit; the reply is scheduled for deletion.
void onHttpFinished(
    ZoAiChatClientImpl* engine, QNetworkReply* reply, const ZoAiChat::RequestInfo& request);
/// A transport failure without HTTP status ends the request with 60006; replies with a status are
/// left to onHttpFinished.
void onHttpError(
    ZoAiChatClientImpl* engine, QNetworkReply* reply, QNetworkReply::NetworkError code);
/// Handles one unit: decrypts it, re-queues the request at the key manager when the service
/// refused its key, and delivers the answer or the error.
void onHttpResponse(ZoAiChatClientImpl* engine, QNetworkReply* reply, const QByteArray& unit,
    bool finished, const ZoAiChat::RequestInfo& request);
/// The message form of one answer: the reply's headers under envelope names, "status",
/// "request_id" and "response_order_seq"; the body is the answer's compact JSON.
ai_notify::protocol::MessageItem buildHttpMessage(QNetworkReply* reply, const QJsonObject& answer);

/// One step of the event-stream line grammar, kept apart from the reply so that it can be fed
/// from any source.
class HttpLineReader
{
public:
    enum class Kind {
        None, ///< nothing to deliver (empty line or event line)
        Answer, ///< an ordinary unit
        Heartbeat, ///< the data line after an "event:heartbeat" line
    };
    /// Classifies one raw line (line end included or not) and returns the unit in unit.
    Kind take(const QByteArray& line, QByteArray& unit);

private:
    // Lives for one readyRead run: a heartbeat event whose data line comes with the next run is
    // lost, and its data line is then an ordinary answer.
    bool heartbeat = false;
};
