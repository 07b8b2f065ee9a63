/*
 * Runs creation, requests and destruction of one chat client on its home thread when there is one,
 * and directly on the caller's thread otherwise.
 */
#include "moduleclient.h"

#include "api/homethread.h"

namespace perf {

ModuleClient::ModuleClient(zoai::test::HomeThread* homeThread)
    : home(homeThread)
{
    if (home)
        home->run([this] { chat = CreateChatClient(); });
    else
        chat = CreateChatClient();
}

ModuleClient::~ModuleClient()
{
    if (home)
        home->run([this] { DestroyChatClient(chat); });
    else
        DestroyChatClient(chat);
}

void ModuleClient::request(const char* eventType, const char* action, const QJsonObject& params,
    const QJsonObject& data, std::function<bool(QJsonValue, bool)> callback)
{
    if (!home) {
        chat->request(eventType, action, params, data, std::move(callback));
        return;
    }
    // The lambda borrows the caller's arguments by reference, which holds because run() returns
    // only after it has finished.
    home->run([&] { chat->request(eventType, action, params, data, std::move(callback)); });
}

} // namespace perf
