#include "http/httpreplyheaders.h"

#include "http/httpresponse.h"

#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QNetworkRequest>

void HttpReplyHeaders::read(const QNetworkReply* reply)
{
    if (done)
        return;
    done = true;
    const QVariant code = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    statusText = code.isValid() ? QString::number(code.toInt()) : QString();
    // The header map of the reply's answers: later duplicates win, names that differ only in case
    // are folded as the conversion folds them, and the client's own entries stay its own.
    const ZoAiChat::HeaderSet header
        = httpMessageHeader(reply->rawHeaderPairs(), statusText, QByteArray(), QJsonObject());
    const auto found = header.find("response_wait_timeout");
    if (found != header.end())
        wait = QString::fromStdString(found->second);
}
