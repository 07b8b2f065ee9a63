// SPDX-License-Identifier: Apache-2.0
// A caller that dismisses an HTTP request (its callback returns true before the final result)
// stops it: the reply is aborted at once, so the service sees its connection close while the rest
// of the answer is still to come, the request leaves the engine without a further callback, and
// its completion event says the client finished it. Whichever way the callback runs: called by
// the engine itself, or through the facade's hand-over to a home thread of its own (where the
// engine hears of the dismissal from the home thread, not from a next result, which may never
// come) or on the application thread. A true on the final result, and a client given back, are
// no dismissals. Real HTTPS over loopback, once per transport.
#include "../api/homethread.h"
#include "api/callbacktothread.h"
#include "api/zoaideliverytarget.h"
#include "httptestsupport.h"
#include "support/resultcollector.h"

#include <ostream>
#include <string>

using namespace httptest;
using zoai::test::HomeThread;
using zoai::test::spin;
using zoai::test::waitFor;

namespace {

QByteArray section(int seq, bool last = false)
{
    QJsonObject data { { QStringLiteral("content_seq"), seq },
        { QStringLiteral("content"), QStringLiteral("s%1").arg(seq) } };
    if (last)
        data.insert(QStringLiteral("msg_finished"), true);
    return QByteArrayLiteral("data: ")
        + compact({ { QStringLiteral("code"), 0 }, { QStringLiteral("data"), data } })
        + QByteArrayLiteral("\n\n");
}

/// Who runs the caller's callback.
enum class Caller {
    Engine, ///< the engine calls it itself
    HomeThread, ///< the facade's hand-over, to a thread of its own
    ApplicationThread, ///< the facade's hand-over, on the engine's own thread
};

struct DismissalCase
{
    const char* name;
    Caller caller;
    /// Sent at once; the rest (the final section) waits until the test lets it go.
    QByteArray first;
    QByteArray rest;
    /// The callback returns true on this result.
    int dismissAt;
    /// The client is given back after the first result instead (the callback never says true).
    bool clientGone = false;
    /// The request is stopped by its dismissal; otherwise it runs to its final section.
    bool stopped = true;
    /// Results the caller receives.
    int delivered = 1;
    /// The completion event's "status" and "count".
    const char* status = "finishedByClient";
    int count = 1;
};

void PrintTo(const DismissalCase& c, std::ostream* os)
{
    *os << c.name;
}

const DismissalCase kCases[] = {
    { "engine_calls_the_callback", Caller::Engine, section(1), section(2, true), 1 },
    { "home_thread", Caller::HomeThread, section(1), section(2, true), 1 },
    { "application_thread", Caller::ApplicationThread, section(1), section(2, true), 1 },
    // The second section is on its way in the same read: the caller never sees it, though the
    // engine had handed it over (and counts it) before the home thread said stop.
    { "home_thread_more_in_the_same_read", Caller::HomeThread, section(1) + section(2),
        section(3, true), 1, false, true, 1, "finishedByClient", 2 },
    { "engine_at_the_second_section", Caller::Engine, section(1) + section(2), section(3, true), 2,
        false, true, 2, "finishedByClient", 2 },
    { "home_thread_at_the_second_section", Caller::HomeThread, section(1) + section(2),
        section(3, true), 2, false, true, 2, "finishedByClient", 2 },
    // True on the final result changes nothing; a client given back is no dismissal either: its
    // request runs on, its results dropped.
    { "true_on_the_final_result", Caller::HomeThread, section(1) + section(2, true), QByteArray(),
        2, false, false, 2, "finishedByServer", 2 },
    { "client_given_back", Caller::HomeThread, section(1), section(2, true), 0, true, false, 1,
        "finishedByServer", 2 },
};

class DismissedHttpRequest : public HttpFixture, public ::testing::WithParamInterface<DismissalCase>
{
protected:
    void TearDown() override
    {
        HttpFixture::TearDown();
        home.run([this] { target.reset(); });
        target.reset();
    }

    std::function<bool(QJsonValue, bool)> callbackFor(const DismissalCase& c)
    {
        auto own = [this, dismissAt = c.dismissAt](QJsonValue v, bool f) {
            results.add(v, f);
            return results.count() == dismissAt;
        };
        switch (c.caller) {
        case Caller::Engine:
            return own;
        case Caller::HomeThread:
            home.run([this] { target = ZoAiDeliveryTarget::create(); });
            return callbackToThread(target, own);
        case Caller::ApplicationThread:
            target = ZoAiDeliveryTarget::create();
            return callbackToThread(target, own);
        }
        return own;
    }

    QList<ZoCapturedEvent> completions(const QString& id)
    {
        QList<ZoCapturedEvent> found;
        for (const ZoCapturedEvent& event : events(QStringLiteral("copilot_sdkreceive")))
            if (event.fields.value(QStringLiteral("request_id")) == id
                && event.fields.value(QStringLiteral("role")) == QStringLiteral("client"))
                found.append(event);
        return found;
    }

    HomeThread home;
    std::shared_ptr<ZoAiDeliveryTarget> target;
    zoai::test::ResultCollector results;
};

} // namespace

TEST_P(DismissedHttpRequest, StopsItsReplyAtOnce)
{
    const DismissalCase& c = GetParam();
    const QString id = QStringLiteral("dismissed-") + QLatin1String(c.name);
    server->responder = [&c](const ReceivedRequest&) {
        return ScriptedReply::head(200, { { "Content-Type", "text/event-stream" } })
            .then(c.first)
            .thenHeld(c.rest);
    };
    const int closedBefore = server->closedConnections;
    engine->request("chat", "chat", params(id, QStringLiteral("/api/v1/chat"), false, true, 60000),
        QJsonObject { { QStringLiteral("question"), QStringLiteral("a long answer") } },
        callbackFor(c));
    ASSERT_TRUE(waitFor([&] { return results.count() >= 1; }));
    if (c.clientGone)
        home.run([this] { target->close(); });

    if (c.stopped) {
        // Nothing more is sent: only the client can have closed the connection.
        EXPECT_TRUE(waitFor([&] { return server->closedConnections > closedBefore; }))
            << "the reply of a dismissed request is aborted";
        EXPECT_TRUE(engine->requestIds().isEmpty());
        EXPECT_TRUE(logContains(QStringLiteral("ZoAiChatClientImpl::endDismissedRequest "
                                               "request_id: [%1] dismissed by user")
                                    .arg(id)));
    } else {
        server->release();
        ASSERT_TRUE(waitFor([&] { return engine->requestIds().isEmpty(); }));
        EXPECT_FALSE(logContains(QStringLiteral("endDismissedRequest request_id: [%1]").arg(id)));
    }
    // Whatever was still on its way to the home thread has run by now.
    home.run([] {});
    spin(50);
    home.run([] {});
    EXPECT_EQ(results.count(), c.delivered);
    if (c.stopped) {
        EXPECT_FALSE(results.done());
    } else if (!c.clientGone) {
        EXPECT_TRUE(results.done());
    }

    const QList<ZoCapturedEvent> done = completions(id);
    ASSERT_EQ(done.size(), 1);
    EXPECT_EQ(done[0].fields.value(QStringLiteral("status")), QLatin1String(c.status));
    EXPECT_EQ(done[0].fields.value(QStringLiteral("count")), QString::number(c.count));
    EXPECT_EQ(done[0].fields.value(QStringLiteral("error_code")), QString());
    EXPECT_EQ(done[0].fields.value(QStringLiteral("use_http")), QStringLiteral("1"));
}

INSTANTIATE_TEST_SUITE_P(Table, DismissedHttpRequest, ::testing::ValuesIn(kCases),
    [](const ::testing::TestParamInfo<DismissalCase>& row) { return std::string(row.param.name); });
