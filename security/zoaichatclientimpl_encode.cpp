// Payload encryption of the engine's HTTP requests: the body, the encryption headers of AESGCM
// requests, and the key manager they depend on.
#include "common/zoaibodylog.h"
#include "common/zoaierrors.h"
#include "engine/zoaichatclientimpl.h"
#include "host/jsonhelper.h"
#include "host/zorsaencrypt.h"
#include "host/zoxlogger.h"
#include "security/aescipher.h"
#include "security/fixedaeskeymaterial.h"
#include "security/zoaihttpapi.h"
#include "security/zoairsamanager.h"

#include <QtCore/QJsonObject>
#include <QtCore/QPointer>
#include <QtNetwork/QNetworkRequest>

namespace {

const QString kCategory = QStringLiteral("ZoAiChatClient");

} // namespace

bool ZoAiChatClientImpl::encodeData(
    const ZoAiChat::RequestInfo& request, bool enableV5, QByteArray& out)
{
    // Answers the request with 60010; the caller sends nothing.
    const auto fail = [this, &request] {
        (void)failRequest(request.requestId,
            makeError(ZoAiChat::ErrorCode::AesEncode, ZoAiChat::ErrorText::AesEncode), false);
        return false;
    };

    if (!enableV5) {
        const AesKeyMaterial material = fixedAesKeyMaterial();
        bool ok = false;
        const QByteArray cipher = aesCbcEncrypt(material.key, material.iv, request.body, &ok);
        if (!ok) {
            // Unusable key material (not configured, wrong size): an empty body sent instead
            // would pass the failure off as a request.
            ZoxLogger::writeWarning(kCategory,
                QStringLiteral("ZoAiChatClientImpl::encodeData request id: [") + request.requestId
                    + QStringLiteral("] fixed key encryption failed"));
            return fail();
        }
        out = cipher.toBase64();
        return true;
    }

    QByteArray key;
    QByteArray nonce;
    QByteArray cipher;
    if (!ZoAiChat::HttpApi::encodeV5(request.body, key, nonce, cipher))
        return fail();
    auto it = streams.find(request.requestId);
    if (it == streams.end()) {
        // Nobody waits for this request any more (it ended while its key was fetched); a record
        // made now would never be removed, and its answers could not be delivered.
        ZoxLogger::writeWarning(kCategory,
            QStringLiteral("ZoAiChatClientImpl::encodeData v5 request id: [") + request.requestId
                + QStringLiteral("] is no longer registered"));
        return false;
    }

    out = cipher.toBase64();
    it->aesKey = QString::fromLatin1(key.toBase64());
    it->aesNonce = QString::fromLatin1(nonce.toBase64());
    ZoAiChat::writeBodyLine(kCategory,
        QStringLiteral("ZoAiChatClientImpl::encodeData v5 request id: [") + request.requestId
            + QStringLiteral("] data:["),
        request.body, QStringLiteral("]"));
    return true;
}

bool ZoAiChatClientImpl::addEncryptionHeaders(
    const ZoAiChat::RequestInfo& request, QNetworkRequest& networkRequest)
{
    auto it = streams.find(request.requestId);
    if (it == streams.end())
        return false; // ended already: there is no key of its own to wrap, and nobody to answer

    QJsonObject parameter;
    parameter.insert(QStringLiteral("nonce"), it->aesNonce);
    parameter.insert(QStringLiteral("private_key"), it->aesKey);
    const QByteArray plain = JsonHelper::convertQJsonToString(parameter).toUtf8();

    ZoAIRSAManager* manager = rsaManagerInstance();
    QString wrapped;
    const bool ok = ZoRsaEncrypt::rsaEncrypt(publicKeyBody(manager->publicKey()), plain, wrapped);
    wrapped.remove(QLatin1Char('\n'));
    if (!ok) {
        manager->invalidate();
        (void)failRequest(request.requestId,
            makeError(ZoAiChat::ErrorCode::RsaEncode, ZoAiChat::ErrorText::RsaEncode), false);
        return false;
    }

    networkRequest.setRawHeader(
        QByteArrayLiteral("X-Encryption-Algorithm"), QByteArrayLiteral("AESGCM"));
    networkRequest.setRawHeader(QByteArrayLiteral("X-Encryption-Param"), wrapped.toUtf8());
    networkRequest.setRawHeader(QByteArrayLiteral("X-Encryption-App-Key"), QByteArrayLiteral("ai"));
    networkRequest.setRawHeader(QByteArrayLiteral("X-Encryption-ID"), manager->rsaId().toUtf8());
    return true;
}

ZoAIRSAManager* ZoAiChatClientImpl::rsaManagerInstance()
{
    if (!rsaManager) {
        rsaManager = new ZoAIRSAManager(this);
        connect(rsaManager, &ZoAIRSAManager::sigPendingRequest, this,
            &ZoAiChatClientImpl::onDealPendingRequest);
    }
    return rsaManager;
}
