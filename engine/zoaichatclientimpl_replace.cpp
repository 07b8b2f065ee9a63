// A request id used again while its request is in flight: the earlier request ends, the new one
// starts with a record of its own. Application thread only.
#include "common/zoaierrors.h"
#include "common/zoailog.h"
#include "engine/zoaichatclientimpl.h"
#include "security/zoairsamanager.h"

#include <algorithm>

void ZoAiChatClientImpl::endReplacedRequest(const QString& requestId)
{
    assertOwnThread();
    // An envelope still buffered under the id is an earlier request's (one that timed out before
    // it was sent, or the one replaced below): sent now, it would be answered to the new record.
    const auto dropBuffered = [this, &requestId] {
        sendBuffer.erase(std::remove_if(sendBuffer.begin(), sendBuffer.end(),
                             [&](const ZoAiChat::RequestInfo& buffered) {
                                 return buffered.requestId == requestId;
                             }),
            sendBuffer.end());
    };
    dropBuffered();
    // A copy parked at the key manager is an earlier request's too: the new one is parked, if at
    // all, only after this.
    if (rsaManager)
        rsaManager->dropPending(requestId);
    // The earlier request's callback may send under this id once more; that request is replaced
    // too, so look again until the id is free.
    for (auto it = streams.find(requestId); it != streams.end(); it = streams.find(requestId)) {
        // Taken out first: nothing the callback does can reach this record any more, and a
        // request it sends under the id gets a record of its own.
        ZoAiChat::StreamInfo earlier = std::move(it.value());
        streams.erase(it);
        earlier.timer->stop();
        if (earlier.isOver())
            continue; // over already: its caller has had the final result
        ZOAI_LOG_WARNING(QStringLiteral("ZoAiChatClientImpl::registerRequest request_id: [")
            + requestId + QStringLiteral("] replaced while in flight"));
        // What is still on its way for it is not the new request's: its HTTP reply is abandoned,
        // and long-connection answers are told apart where the push SDK's numbers allow
        // (answersAnotherSend).
        if (earlier.reply)
            earlier.reply->deleteLater();
        // Sections still queued for it would take the error's place: the replacement is final.
        earlier.sections = ZoAiChat::SectionQueue();
        earlier.throwError(
            makeError(ZoAiChat::ErrorCode::RequestReplaced, ZoAiChat::ErrorText::RequestReplaced),
            false);
        dispatchDetached(earlier, false);
        dropBuffered();
    }
}
