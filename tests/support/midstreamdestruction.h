#pragma once

#include "api/homethread.h"
#include "host/zohostruntime.h"
#include "support/eventloop.h"

#include <QtCore/QJsonObject>
#include <QtCore/QStringList>
#include <atomic>
#include <zoaichatclient/IZoAiChatClient.h>

namespace zoai::test {

/// What a client given back in the middle of its streaming answer saw, and what the engine did
/// with the rest of that answer.
struct MidStreamDestruction
{
    int delivered = 0; ///< results the callback received before the client was destroyed
    int late = 0; ///< results the callback received after DestroyChatClient() had returned
    int discarded = 0; ///< later sections the engine handed to the gone client and had turned away
    bool settled = false; ///< the engine was done with the rest of the answer in time
};

inline int countLogLines(const QString& text)
{
    int n = 0;
    for (const QString& line : ZoHostRuntime::capturedLogLines())
        n += line.contains(text) ? 1 : 0;
    return n;
}

/// Sends one request from `client` (made on `home`) whose answer streams slowly, destroys the
/// client on its home thread once two results are in, and waits for the engine to be done with
/// the rest of the answer: destroyed, when `lastClient` (the only reference goes with the client
/// while the reply is still streaming), or else (another client, made here on the calling thread,
/// keeps it) with every remaining section dispatched. The log must be captured.
inline MidStreamDestruction destroyWhileStreaming(HomeThread& home, IZoAiChatClient*& client,
    const QJsonObject& params, const QJsonObject& data, bool lastClient)
{
    const QString engineGone = QStringLiteral("ZoAiChatClientImpl::~ZoAiChatClientImpl");
    const QString allDispatched = QStringLiteral("all data dispatched");
    IZoAiChatClient* keeper = lastClient ? nullptr : CreateChatClient();

    std::atomic<bool> gone { false };
    std::atomic<int> delivered { 0 };
    std::atomic<int> late { 0 };
    home.run([&] {
        client->request("chat", "chat", params, data, [&](QJsonValue, bool) {
            if (gone)
                ++late;
            else
                ++delivered;
            return false;
        });
    });
    MidStreamDestruction outcome;
    // Without two results there is no stream to cut: the client still goes (its callback refers
    // to this frame) and nothing is settled.
    const bool streaming = waitFor([&] { return delivered >= 2; }, 60000);
    const int engineGoneBefore = countLogLines(engineGone);
    const int dispatchedBefore = countLogLines(allDispatched);
    const QString discardText = QStringLiteral("discard, obj is destroy");
    const int discardedBefore = countLogLines(discardText);
    home.run([&] {
        DestroyChatClient(client);
        client = nullptr;
        gone = true;
    });
    outcome.settled = streaming
        && waitFor(
            [&] {
                return lastClient ? countLogLines(engineGone) > engineGoneBefore
                                  : countLogLines(allDispatched) > dispatchedBefore;
            },
            60000);
    // Whatever was already queued to the home thread runs (and must be dropped) before we look.
    home.run([] {});
    spin(20);
    home.run([] {});
    outcome.delivered = delivered;
    outcome.late = late;
    outcome.discarded = countLogLines(discardText) - discardedBefore;
    DestroyChatClient(keeper);
    return outcome;
}

} // namespace zoai::test
