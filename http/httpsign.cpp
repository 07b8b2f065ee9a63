/*
 * Signs an HTTP request with an HMAC-SHA1 over six of its values. addSignatureHeaders() collects
 * them with the credentials in one HttpSignContext, and buildAuthorization() derives the signed
 * text and its MAC from that. The headers are written from the same context, so they carry the
 * values that were signed. The request must already have its URL, because the path is taken from
 * it.
 */
#include "http/httpsign.h"

#include "env/zoaichatutils.h"
#include "host/zodeployment.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QLocale>
#include <QtCore/QMessageAuthenticationCode>
#include <QtCore/QStringList>
#include <QtCore/QUrl>
#include <QtNetwork/QNetworkRequest>

namespace {

bool useTestCredentials()
{
    // Both switches are cached by their functions, so the pair stays the same for the process.
    return isCopilotTest() || isCopilotApiBTest();
}

} // namespace

QString httpDate(const QDateTime& time)
{
    // Day and month names must be English whatever the user's locale: the service parses them.
    static const QLocale english(QLocale::English, QLocale::UnitedStates);
    static const QString pattern = QStringLiteral("ddd, dd MMM yyyy HH:mm:ss");
    // The suffix is added after formatting: inside the pattern, an unquoted M would be replaced by
    // the month number.
    return english.toString(time.toUTC(), pattern) + QStringLiteral(" GMT");
}

QString httpDate()
{
    return httpDate(QDateTime::currentDateTimeUtc());
}

QByteArray computeContentMd5(const QByteArray& body)
{
    return QCryptographicHash::hash(body, QCryptographicHash::Md5).toHex().toBase64();
}

QByteArray signatureText(const HttpSignContext& context)
{
    const QStringList parts { context.method, context.path, context.date,
        QString::fromLatin1(context.contentMd5), context.contentType,
        QString::fromUtf8(context.clientType) };
    // Lower-casing covers the Base64 Content-MD5 and the path too, so the signed text can differ
    // in letter case from the headers and URL that are sent.
    return parts.join(QLatin1Char('&')).toLower().toUtf8();
}

QString buildAuthorization(const HttpSignContext& context)
{
    const QByteArray mac = QMessageAuthenticationCode::hash(
        signatureText(context), context.secretKey, QCryptographicHash::Sha1);
    return QStringLiteral("QEL:") + QString::fromUtf8(context.accessId) + QLatin1Char(':')
        + QString::fromLatin1(mac.toHex().toBase64());
}

void addSignatureHeaders(QNetworkRequest& request, const QString& method,
    const QString& contentType, const QByteArray& body)
{
    HttpSignContext context;
    const bool test = useTestCredentials();
    context.accessId = ZoDeployment::httpAccessId(test).toUtf8();
    context.secretKey = ZoDeployment::httpSecretKey(test).toUtf8();
    context.method = method;
    context.path = request.url().path(QUrl::FullyEncoded);
    // The clock is read once: a second reading for the header could fall in the next second and no
    // longer match the signature.
    context.date = httpDate();
    context.contentMd5 = computeContentMd5(body);
    context.contentType = contentType;

    request.setRawHeader(QByteArrayLiteral("Date"), context.date.toUtf8());
    request.setRawHeader(QByteArrayLiteral("Content-Type"), context.contentType.toUtf8());
    request.setRawHeader(QByteArrayLiteral("Content-MD5"), context.contentMd5);
    request.setRawHeader(QByteArrayLiteral("X-Client-Type"), context.clientType);
    request.setRawHeader(QByteArrayLiteral("Authorization"), buildAuthorization(context).toUtf8());
}
