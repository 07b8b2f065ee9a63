// The long-connection side of the engine: acquiring the agent, sending the buffer and the slots
// that receive what the agent reports. Placeholder definitions until that side is written.
#include "engine/zoaichatclientimpl.h"

ZoAiChatAgent* ZoAiChatClientImpl::getAgent()
{
    // No agent can exist yet: the agent class comes with the long-connection side.
    return nullptr;
}

bool ZoAiChatClientImpl::isAgentConnected(ZoAiChatAgent* candidate)
{
    Q_UNUSED(candidate);
    return false;
}

void ZoAiChatClientImpl::trySendBuffer()
{
}

void ZoAiChatClientImpl::connectAgent()
{
}

void ZoAiChatClientImpl::onAgentResponsed(quint64 value, const ai_notify::protocol::MessageItem& message)
{
    Q_UNUSED(value);
    Q_UNUSED(message);
}

void ZoAiChatClientImpl::onAgentMessage(const ai_notify::protocol::MessageItem& message)
{
    Q_UNUSED(message);
}

void ZoAiChatClientImpl::onAgentSdkLoad()
{
}

void ZoAiChatClientImpl::onAgentStatusChanged(int status)
{
    Q_UNUSED(status);
}

void ZoAiChatClientImpl::onError(const ai_notify::protocol::ErrorInfo& error)
{
    Q_UNUSED(error);
}

void ZoAiChatClientImpl::onDealPendingRequest(const QList<ZoAiChat::RequestInfo>& requests,
                                              const QString& message, bool redo)
{
    Q_UNUSED(requests);
    Q_UNUSED(message);
    Q_UNUSED(redo);
}
