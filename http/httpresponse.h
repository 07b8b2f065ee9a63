#pragma once

#include "common/replybodyreader.h"
#include "common/zoairequestinfo.h"
#include "host/cloudnotify/messageitem.h"
#include "http/httplinereader.h"
#include "http/httpreplyheaders.h"
#include "http/httpstreamreader.h"
#include "http/zoaihttpanswersink.h"

#include <QtCore/QByteArray>
#include <QtCore/QJsonObject>
#include <QtCore/QPointer>
#include <QtNetwork/QNetworkReply>
#include <functional>
#include <utility>

// What comes back on an HTTP reply: a JSON body or a server-sent event stream, cut into units (one
// data line, or what is left when the reply ends), decrypted where payload encryption applies and
// handed to the engine (the sink) in the same message form as answers of the long connection. All
// of it runs on the engine's thread. Every unit and every error of a reply belongs to the request
// the reply was sent for (the copy in its state, found by its own id and registration), whatever
// id the reply or the request's headers name. Every handler looks its request up first and does
// nothing when the request has ended, or when the reply is no longer the one the request waits
// for (a request re-sent after a key refresh). A handler may run the caller's callback; the sink
// and the reply outlive it, as the engine and its replies are only ever deleted from the event
// loop.

/// What the handlers of one reply keep for its whole life: the request it answers, the readers
/// that take its body in bounded pieces and cut it into units, and what its answers share.
struct HttpReplyState
{
    /// unitLimit: the most bytes one unit may hold (maxAnswerUnitBytes()).
    HttpReplyState(ZoAiChat::RequestInfo sent, qint64 unitLimit)
        : request(std::move(sent))
        , backlogLimit(qMax(unitLimit, kMinReplyBacklogBytes))
    {
        reader.setUnitLimit(unitLimit);
    }
    /// The most raw bytes that may wait in the reply unread. The curl transport stops reading
    /// from the network long before (kReplyReadBufferBytes); Qt's own reads on whatever its
    /// reader does, so a reply that comes faster than it can be read is ended here.
    static constexpr qint64 kMinReplyBacklogBytes = qint64(8) * 1024 * 1024;
    const ZoAiChat::RequestInfo request;
    const qint64 backlogLimit;
    ZoAiChat::ReplyBodyReader body;
    HttpStreamReader reader;
    HttpReplyHeaders headers;
    /// The reply these handlers read; null once it is gone.
    QPointer<QNetworkReply> reply;
    /// Set by the engine: runs onHttpReadyRead once more on a later turn of the event loop, for
    /// a reply whose bytes were not all read in one go (see onHttpReadyRead).
    std::function<void()> resume;
    /// A resume is on its way.
    bool resumeQueued = false;
    /// The reply's finished signal has come.
    bool finishedSeen = false;
    /// The handlers are reading the reply (a callback may start an event loop of its own, in
    /// which the reply's signals come again).
    bool reading = false;
    /// The reply was refused and aborted; nothing more of it is read.
    bool refused = false;
    /// Its end has been handled and it is scheduled for deletion.
    bool done = false;
};

/// How long one run of the handlers reads before it lets the event loop go on (timers, other
/// replies, the caller's results) and goes on at a later turn. The reply's transport stops
/// reading from the network meanwhile once its buffer is full.
constexpr int kReplyReadSliceMs = 20;
/// The size of the pieces a reply's body is read and decoded in.
constexpr int kReplyPieceBytes = 16 * 1024;

/// The reply has more bytes: reads them in pieces, decoded, and hands over every unit they
/// complete, as they arrive. Heartbeat events go to the sink's onHttpHeartbeatResponse, every other
/// unit to onHttpResponse. A run reads for at most kReplyReadSliceMs and then goes on through
/// state.resume. A reply whose header block, content coding or a unit is beyond what the client
/// takes ends its request at once with 60006 and is aborted. state is the reply's own, for its
/// whole life.
void onHttpReadyRead(ZoAiHttpAnswerSink& sink, QNetworkReply* reply, HttpReplyState& state);
/// The reply ended, cleanly or with a network error after its status: once what it still holds
/// has been read, what is left is the last line. A request that still waits for this reply then
/// ends at once with 60006, since nothing more can come. The reply is scheduled for deletion.
void onHttpFinished(ZoAiHttpAnswerSink& sink, QNetworkReply* reply, HttpReplyState& state);
/// A transport failure without HTTP status ends the request with 60006; replies with a status are
/// left to onHttpFinished.
void onHttpError(ZoAiHttpAnswerSink& sink, QNetworkReply* reply, const HttpReplyState& state,
    QNetworkReply::NetworkError code);
/// Handles one unit: decrypts it, re-queues the request at the key manager when the service
/// refused its key, and delivers the answer or the error.
void onHttpResponse(ZoAiHttpAnswerSink& sink, QNetworkReply* reply, const QByteArray& unit,
    bool finished, HttpReplyState& state);
/// The answer that one unit's object makes, as the engine reads it: the own id of the request it
/// was sent for, the reply's status, "response_order_seq" from the answer's data, the reply's
/// "response_wait_timeout".
ZoAiChat::Answer httpAnswer(const HttpReplyHeaders& headers, const ZoAiChat::RequestInfo& sent,
    const QJsonObject& answer, bool finished);

/// Whether a reply that ended with error was cut off by the network (no connection, closed or
/// timed out mid-reply, cancelled), rather than ended whole with an HTTP error status, which both
/// transports report as an error of the reply too. Only a cut reply's last line is a fragment.
bool isCutByNetwork(QNetworkReply::NetworkError error);

/// Whether a reply's Content-Type names an event stream ("text/event-stream", parameters and
/// letter case aside). Any other reply is a single answer.
bool isEventStreamType(const QByteArray& contentType);
/// The header map of an answer's message: the reply's header pairs under envelope names (later
/// duplicates win), then "status", "request_id" and "response_order_seq", which no reply header
/// can replace. The engine reads a reply's answers through it once per reply (HttpReplyHeaders).
ZoAiChat::HeaderSet httpMessageHeader(const QList<QNetworkReply::RawHeaderPair>& replyHeaders,
    const QString& status, const QByteArray& requestId, const QJsonObject& answer);
