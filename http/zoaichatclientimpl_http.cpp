// The HTTP road of the engine. Placeholder until HTTP request construction is written: nothing is
// sent, so an HTTP request ends with its time-out.
#include "engine/zoaichatclientimpl.h"

QNetworkReply* ZoAiChatClientImpl::sendHttpReqeust(const ZoAiChat::RequestInfo& request, bool enableV5,
                                                   bool privatization)
{
    Q_UNUSED(request);
    Q_UNUSED(enableV5);
    Q_UNUSED(privatization);
    return nullptr;
}
