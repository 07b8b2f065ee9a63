#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QJsonObject>
#include <QtCore/QString>

namespace ZoAiChat {

/// One answer to a request as the engine reads it, whichever road it came by: the values of the
/// message headers that the engine reads (empty when a header is absent) and the body, parsed.
/// The long connection fills it from a push message; the HTTP road from a unit it has parsed
/// already, so that nothing is serialised and parsed again on the way.
struct Answer
{
    /// "request_id".
    QString requestId;
    /// "status": "200" for success.
    QString status;
    /// "response_order_seq": the section index as unsigned decimal text.
    QString orderSeq;
    /// "response_finished": "true" marks the final section.
    QString finished;
    /// "response_wait_timeout": seconds to wait for the next section.
    QString waitTimeout;
    /// The body as a JSON object (empty when it is none).
    QJsonObject root;
    /// The size of the body's text in bytes.
    qint64 bodyBytes = 0;
};

} // namespace ZoAiChat
