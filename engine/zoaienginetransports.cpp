/*
 * Backs the engine with the real transports: the push agent is lent as a bare pointer, while each
 * network manager is handed over to the caller.
 */
#include "engine/zoaienginetransports.h"

#include "http/zohttpnetworkaccessmanager.h"
#include "push/zoaichatagent.h"

namespace {

class ProductionTransports final : public ZoAiEngineTransports
{
public:
    ZoAiPushAgent* pushAgent() override { return agentInstance(); }
    std::unique_ptr<QNetworkAccessManager> createNetwork() override
    {
        // No parent is passed here, so the returned pointer governs its lifetime.
        return std::make_unique<ZoHttpNetworkAccessManager>();
    }
};

} // namespace

std::unique_ptr<ZoAiEngineTransports> productionTransports()
{
    return std::make_unique<ProductionTransports>();
}
