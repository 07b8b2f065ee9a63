// The engine's part of payload encryption: which key a request's body is encrypted with, where
// the per-request key is kept, and how a failure ends the request. The ciphers and the header
// fields are security/'s. Application thread only.
#include "common/zoaierrors.h"
#include "common/zoailog.h"
#include "engine/zoaichatclientimpl.h"
#include "security/payloadencryption.h"
#include "security/zoaihttpapi.h"
#include "security/zoairsamanager.h"

bool ZoAiChatClientImpl::encodeData(
    const ZoAiChat::RequestInfo& request, bool enableV5, QByteArray& out)
{
    // Answers the request with 60010; the caller sends nothing.
    const auto fail = [this, &request] {
        failRequest(request.requestId,
            makeError(ZoAiChat::ErrorCode::AesEncode, ZoAiChat::ErrorText::AesEncode), false);
        return false;
    };

    if (!enableV5) {
        if (!encryptWithFixedKey(request.body, out)) {
            // Unusable key material (not configured, wrong size): an empty body sent instead
            // would pass the failure off as a request.
            ZOAI_LOG_WARNING(QStringLiteral("ZoAiChatClientImpl::encodeData request id: [")
                + request.requestId + QStringLiteral("] fixed key encryption failed"));
            return fail();
        }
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
        ZOAI_LOG_WARNING(QStringLiteral("ZoAiChatClientImpl::encodeData v5 request id: [")
            + request.requestId + QStringLiteral("] is no longer registered"));
        return false;
    }

    out = cipher.toBase64();
    it->aesKey = QString::fromLatin1(key.toBase64());
    it->aesNonce = QString::fromLatin1(nonce.toBase64());
    ZOAI_LOG_BODY(QStringLiteral("ZoAiChatClientImpl::encodeData v5 request id: [")
            + request.requestId + QStringLiteral("] data:["),
        request.body, QStringLiteral("]"));
    return true;
}

bool ZoAiChatClientImpl::addEncryptionHeaders(
    const ZoAiChat::RequestInfo& request, QNetworkRequest& networkRequest)
{
    const auto it = streams.constFind(request.requestId);
    if (it == streams.constEnd())
        return false; // ended already: there is no key of its own to wrap, and nobody to answer

    ZoAIRSAManager* manager = rsaManagerInstance();
    if (!setEncryptionHeaders(
            networkRequest, it->aesKey, it->aesNonce, manager->publicKey(), manager->rsaId())) {
        manager->invalidate();
        failRequest(request.requestId,
            makeError(ZoAiChat::ErrorCode::RsaEncode, ZoAiChat::ErrorText::RsaEncode), false);
        return false;
    }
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
