#pragma once

#include <QtCore/QJsonObject>
#include <functional>
#include <zoaichatclient/IZoAiChatClient.h>

namespace zoai::test {
class HomeThread;
}

namespace perf {

/// A client of the module, made through CreateChatClient() on its home thread: the application
/// thread (home null), where request() runs the engine's entry at once, or a real thread of its
/// own with its event loop, where every result is handed over. Destroyed on that same thread.
class ModuleClient
{
public:
    explicit ModuleClient(zoai::test::HomeThread* home = nullptr);
    ~ModuleClient();
    ModuleClient(const ModuleClient&) = delete;
    ModuleClient& operator=(const ModuleClient&) = delete;

    /// request() called on the home thread; the call returns when request() has returned.
    void request(const char* eventType, const char* action, const QJsonObject& params,
        const QJsonObject& data, std::function<bool(QJsonValue, bool)> callback);

    IZoAiChatClient* client() const { return chat; }

private:
    zoai::test::HomeThread* home = nullptr;
    IZoAiChatClient* chat = nullptr;
};

} // namespace perf
