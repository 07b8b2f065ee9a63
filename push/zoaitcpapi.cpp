/*
 * Signs a request body in two steps, a digest and then a keyed hash of that digest, so the
 * signature covers the body but none of the other headers. The body must be final by then, since
 * any later change to it invalidates both values.
 */
#include "push/zoaitcpapi.h"

#include "common/zoailog.h"
#include "host/zodeployment.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QMessageAuthenticationCode>

namespace ZoAiChat {
namespace TcpApi {

QByteArray addSignature(HeaderSet& header, const RequestInfo& request)
{
    const QByteArray md5 = QCryptographicHash::hash(request.body, QCryptographicHash::Md5).toHex();
    // The message is the 32 lower-case hex characters, not the 16 raw digest bytes, which would
    // give a different signature.
    QByteArray signature = QMessageAuthenticationCode::hash(
        md5, ZoDeployment::tcpSignKey().toUtf8(), QCryptographicHash::Sha1)
                               .toHex();

    header["access_id"] = ZoDeployment::tcpAccessId().toStdString();
    header["content_md5"] = md5.toStdString();
    header["signature"] = signature.toStdString();

    ZOAI_LOG_INFO(QStringLiteral("ZoAiChat::TcpApi::addSignature request_id: [") + request.requestId
        + QStringLiteral("] md5: [") + QString::fromLatin1(md5) + QStringLiteral("] sign: [")
        + QString::fromLatin1(signature) + QStringLiteral("]"));
    return signature;
}

} // namespace TcpApi
} // namespace ZoAiChat
