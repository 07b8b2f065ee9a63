// Several client threads create and destroy clients while their results are being delivered.
// Each callback touches memory that is freed right after DestroyChatClient() returns, so a
// callback that ran too late would be a use-after-free (caught under AddressSanitizer) and an
// explicit failure here.
#include "homethread.h"
#include "support/eventloop.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QJsonObject>
#include <atomic>
#include <gtest/gtest.h>
#include <memory>
#include <thread>
#include <vector>
#include <zoaichatclient/IZoAiChatClient.h>

namespace {

struct ClientState
{
    std::atomic<bool> destroyed { false };
    std::atomic<int> results { 0 };
};

} // namespace

TEST(ClientStress, CreateAndDestroyWhileResultsAreDelivered)
{
    constexpr int kThreads = 6;
    constexpr int kRounds = 60;
    constexpr int kRequests = 20;
    std::atomic<int> lateCalls { 0 };
    std::atomic<int> delivered { 0 };
    std::atomic<int> finishedThreads { 0 };

    std::vector<std::unique_ptr<zoai::test::HomeThread>> homes;
    homes.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t)
        homes.push_back(std::make_unique<zoai::test::HomeThread>());

    const QJsonObject params { { QStringLiteral("use_http"), true },
        { QStringLiteral("api_path"), QStringLiteral("/p") },
        { QStringLiteral("api_method"), QStringLiteral("delete") } };

    for (int t = 0; t < kThreads; ++t) {
        homes[t]->post([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                auto* state = new ClientState;
                IZoAiChatClient* client = CreateChatClient();
                for (int r = 0; r < kRequests; ++r)
                    client->request("chat", "ask", params, QJsonValue(),
                        [state, &lateCalls, &delivered](QJsonValue, bool) {
                            if (state->destroyed)
                                ++lateCalls;
                            ++state->results;
                            ++delivered;
                            return false;
                        });
                // Let some of the results in, sometimes none, then destroy the client while the
                // rest are still on their way.
                if ((round + t) % 3 == 0) {
                    QDeadlineTimer patience(500);
                    while (state->results == 0 && !patience.hasExpired())
                        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
                }
                if (round % 2 == 0)
                    std::this_thread::yield();
                DestroyChatClient(client);
                state->destroyed = true;
                delete state;
                QCoreApplication::processEvents();
            }
            ++finishedThreads;
        });
    }
    ASSERT_TRUE(zoai::test::waitFor([&] { return finishedThreads == kThreads; }, 120000));
    zoai::test::spin(50);
    for (auto& h : homes)
        h->run([] { QCoreApplication::processEvents(); });
    EXPECT_EQ(lateCalls.load(), 0);
    EXPECT_GT(delivered.load(), 0);
}
