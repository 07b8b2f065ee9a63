// The module's only two exported functions.
#include "api/zoaichatclient.h"
#include "host/cloudnotify/metatypes.h"

namespace {

// The push SDK's value types travel through queued, string-connected signals, possibly emitted on
// a thread of the plug-in's own; their names must be registered before any connection is made.
const int g_registered = [] {
    ai_notify::protocol::registerMetaTypes();
    return 0;
}();

} // namespace

extern "C" ZOAI_CLIENT_API IZoAiChatClient* CreateChatClient()
{
    return new ZoAiChatClient(nullptr);
}

extern "C" ZOAI_CLIENT_API void DestroyChatClient(IZoAiChatClient* client)
{
    delete client;
}
