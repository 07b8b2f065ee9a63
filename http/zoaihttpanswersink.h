#pragma once

#include "common/zoaianswer.h"
#include "common/zoairequestinfo.h"
#include "security/decryptresponse.h"

#include <QtCore/QByteArray>
#include <QtCore/QJsonObject>
#include <QtCore/QString>

class QNetworkReply;

/// Where the answers of the engine's HTTP replies go: the engine, as the reply handling sees it.
/// The handling finds the request a reply answers, hands over its answers and errors, and reports
/// what the service said about the request's key; the engine owns the requests and their
/// records. Application thread only, like every reply handler.
///
/// A reply's request is the copy it was sent for (`sent`): the record registered under its own id
/// with its registration. Whatever id the reply carries, or the request was sent under (an
/// "api_header" may set X-Client-Request-ID or X-Request-ID), never chooses another request.
class ZoAiHttpAnswerSink
{
public:
    /// What the reply handling needs of a registered request.
    struct Request
    {
        /// The reply the request waits for now; another one once it was sent again or parked for
        /// a fresh key, null while it waits for the key.
        const QNetworkReply* reply = nullptr;
        bool enableV5 = false;
        bool privatization = false;
        /// The key its answers' data is decrypted with.
        DecryptionKey key;
    };

    /// Fills found with the request that sent is a copy of; false when it has ended (its id may
    /// belong to a newer request by now).
    virtual bool findHttpRequest(const ZoAiChat::RequestInfo& sent, Request* found) const = 0;
    /// Hands an answer, read as the long connection's answers are, to the request sent is a copy
    /// of; the request's count of refused keys starts over.
    virtual void deliverHttpAnswer(
        const ZoAiChat::RequestInfo& sent, const ZoAiChat::Answer& answer)
        = 0;
    /// Ends the request at once with error as its final result; bytes count as received.
    virtual void failHttpRequest(
        const ZoAiChat::RequestInfo& sent, const QJsonObject& error, qint64 bytes)
        = 0;
    /// The data line that follows a heartbeat event on reply.
    virtual void onHttpHeartbeatResponse(
        const ZoAiChat::RequestInfo& sent, const QNetworkReply* reply, const QByteArray& unit)
        = 0;
    /// The service refused the request's key. True when the request now waits at the key manager
    /// for a fresh key (its timer stopped, the reply no longer its own); false when it has had its
    /// retry already and the refusal is delivered as an answer.
    virtual bool parkForFreshKey(const ZoAiChat::RequestInfo& request) = 0;
    /// The key held for enableV5 requests is no longer to be used.
    virtual void invalidateKey() = 0;

protected:
    ~ZoAiHttpAnswerSink() = default;
};
