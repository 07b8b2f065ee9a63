#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QDateTime>
#include <QtCore/QString>

class QNetworkRequest;

/// The values that enter the signature of one HTTP request, in the order they are signed.
/// accessId and secretKey are the deployment's credentials: never log them.
struct HttpSignContext
{
    QByteArray accessId;
    QByteArray secretKey;
    /// The api method as given ("post" or "get").
    QString method;
    /// The request URL's path, fully percent-encoded, without query and fragment.
    QString path;
    QString date;
    QByteArray contentMd5;
    QString contentType;
    QByteArray clientType = QByteArrayLiteral("qel-pc");
};

/// Signs the request: sets "Date", "Content-Type", "Content-MD5", "X-Client-Type" and
/// "Authorization" (QEL:accessId:signature), replacing headers of the same names. body is what is
/// sent (the encrypted text when the body is encrypted). The credential pair is the test pair
/// while a test switch is on; the switches are read once per process.
void addSignatureHeaders(QNetworkRequest& request, const QString& method,
    const QString& contentType, const QByteArray& body);

/// Base64 of the lower-case hexadecimal MD5 of body: 44 characters, mixed case.
QByteArray computeContentMd5(const QByteArray& body);

/// The text that is signed: method, path, date, Content-MD5, content type and client type joined
/// with "&", all lower-cased, as UTF-8.
QByteArray signatureText(const HttpSignContext& context);

/// "QEL:" + accessId + ":" + Base64 of the lower-case hexadecimal HMAC-SHA1 of signatureText
/// keyed with secretKey.
QString buildAuthorization(const HttpSignContext& context);

/// The current UTC time as an HTTP date, e.g. "Tue, 05 Mar 2024 09:07:01 GMT".
QString httpDate();
/// The same form for a given time (converted to UTC).
QString httpDate(const QDateTime& time);
