#pragma once

#include <QtCore/QString>

class QNetworkReply;

/// What every answer of one HTTP reply shares: its HTTP status and the reply headers that the
/// engine reads, under their envelope names. Read once per reply,
/// at its first answer, when its headers are all in. Owned by the handlers of one reply, on the
/// engine's thread.
class HttpReplyHeaders
{
public:
    /// Reads them from reply, unless they have been read already.
    void read(const QNetworkReply* reply);

    /// The HTTP status as decimal text; empty when the reply has none.
    const QString& status() const { return statusText; }
    /// The reply's "response_wait_timeout" as the header map of its answers holds it (reply
    /// header names converted to envelope names); empty when it has none.
    const QString& waitTimeout() const { return wait; }

private:
    bool done = false;
    QString statusText;
    QString wait;
};
