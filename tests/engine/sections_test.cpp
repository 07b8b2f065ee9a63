// Ordered delivery of result sections, errors in the section path, and callbacks that re-enter
// the engine while it delivers.
#include "common/zoaierrors.h"
#include "engine/zoaichatclientimpl.h"
#include "enginetestsupport.h"

#include <QtCore/QJsonArray>
#include <QtCore/QPointer>
#include <functional>
#include <memory>
#include <stdexcept>

using namespace enginetest;

namespace {

struct Arrival
{
    unsigned index;
    bool last;
};

/// After each arrival, the sections delivered by it: index and finished flag.
using Step = std::vector<std::pair<int, bool>>;

// One scenario. The list of deliveries needs one entry for each arrival, as the test indexes both
// with the same step; an empty entry says that the arrival released nothing.
struct OrderCase
{
    const char* name;
    std::vector<Arrival> arrivals;
    std::vector<Step> delivered;
    // Covers drops on arrival only. A duplicate that was already queued is dropped later, when it
    // is taken off the queue, and is logged with a different line.
    std::vector<unsigned> ignored; ///< indices dropped with the "ignore" line, in order
};

// The index is stored in the value as well, so a callback that sees only the value still shows
// which section it was given.
QJsonValue sectionValue(unsigned index)
{
    return QJsonObject { { QStringLiteral("data"), static_cast<int>(index) } };
}

// Fills in a request for registerRequest directly, so the tests can own a record without sending
// anything.
ZoAiChat::RequestInfo requestNamed(const QString& id)
{
    ZoAiChat::RequestInfo request;
    request.requestId = id;
    request.action = QStringLiteral("chat");
    request.header["component"] = "writer";
    return request;
}

class SectionOrder : public HostFixture, public ::testing::WithParamInterface<OrderCase>
{
};

TEST_P(SectionOrder, DeliversStrictlyInIndexOrder)
{
    const OrderCase& c = GetParam();
    ZoAiChatClientImpl engine(nullptr);
    Recorder recorder;
    const QString id = QStringLiteral("r-order");
    // The timeout of 60000 ms is far longer than the test runs, so no timeout error mixes into the
    // deliveries.
    engine.registerRequest(requestNamed(id), recorder.callback(), 60000);

    for (std::size_t step = 0; step < c.arrivals.size(); ++step) {
        // Marks where the calls of this arrival begin. This works because the callback runs before
        // addResultSection returns; with deliveries put off to the event loop each step would come
        // out empty.
        const std::size_t before = recorder.calls.size();
        engine.addResultSection(id, c.arrivals[step].index, sectionValue(c.arrivals[step].index),
            c.arrivals[step].last, 10);
        Step got;
        for (std::size_t i = before; i < recorder.calls.size(); ++i)
            got.emplace_back(
                recorder.calls[i].result.toObject().value(QStringLiteral("data")).toInt(),
                recorder.calls[i].finished);
        EXPECT_EQ(got, c.delivered[step]) << "after arrival " << step;
    }

    // The request must leave the registry together with its final delivery: not earlier, while
    // sections are still due, and not later.
    const bool ended = !recorder.calls.empty() && recorder.calls.back().finished;
    EXPECT_EQ(registered(engine, id), !ended);
    int finals = 0;
    for (const Delivery& d : recorder.calls)
        finals += d.finished ? 1 : 0;
    // At most one, not exactly one, so that a scenario may also stop before its final section.
    EXPECT_LE(finals, 1);
    for (unsigned index : c.ignored)
        EXPECT_TRUE(logged(info(QStringLiteral(
            "ZoAiChat::StreamInfo::addResultSection ignore request_id: [r-order] data_index: [%1]")
                                    .arg(index))))
            << index;
}

// In "gap_waits" sections 2 and 4 wait; 1 releases 1 and 2, then 3 releases 3 and 4, and 4 is
// final. In "later_final_counts" the end is first set to 4 and then moved to 2, so 1 releases 1
// and 2, and 4 is not delivered. In "nothing_after_final" section 3 is queued first, but 2 arrives
// as the final one and ends the request.
INSTANTIATE_TEST_SUITE_P(Engine, SectionOrder,
    ::testing::Values(OrderCase { "in_order", { { 1, false }, { 2, false }, { 3, true } },
                          { { { 1, false } }, { { 2, false } }, { { 3, true } } }, {} },
        OrderCase { "three_one_two", { { 3, true }, { 1, false }, { 2, false } },
            { {}, { { 1, false } }, { { 2, false }, { 3, true } } }, {} },
        OrderCase { "single_final", { { 1, true } }, { { { 1, true } } }, {} },
        OrderCase { "duplicate_dropped", { { 1, false }, { 1, false }, { 2, true } },
            { { { 1, false } }, {}, { { 2, true } } }, { 1 } },
        OrderCase {
            "index_zero_dropped", { { 0, false }, { 1, true } }, { {}, { { 1, true } } }, { 0 } },
        OrderCase { "gap_waits", { { 2, false }, { 4, true }, { 1, false }, { 3, false } },
            { {}, {}, { { 1, false }, { 2, false } }, { { 3, false }, { 4, true } } }, {} },
        // A final section that arrives after a higher one: nothing follows a final result.
        OrderCase { "nothing_after_final", { { 1, false }, { 3, false }, { 2, true } },
            { { { 1, false } }, {}, { { 2, true } } }, {} },
        // The latest section marked final counts.
        OrderCase { "later_final_counts", { { 4, true }, { 2, true }, { 1, false } },
            { {}, {}, { { 1, false }, { 2, true } } }, {} },
        // Both copies of section 2 are queued before section 1 comes; the second copy must not
        // hold back section 3.
        OrderCase { "queued_duplicate_does_not_block",
            { { 2, false }, { 2, false }, { 1, false }, { 3, true } },
            { {}, {}, { { 1, false }, { 2, false } }, { { 3, true } } }, {} }),
    [](const ::testing::TestParamInfo<OrderCase>& row) { return std::string(row.param.name); });

// Starts each test with the request "r1" registered and nothing delivered. The engine has no
// agent, so results come only from the calls a test makes itself.
class Sections : public HostFixture
{
protected:
    ZoAiChatClientImpl engine { nullptr, fakeTransports(nullptr) }; // no agent
    Recorder recorder;
    const QString id = QStringLiteral("r1");

    void SetUp() override
    {
        // This override replaces the one of the base class, so the base has to be called, and
        // before the engine is used.
        HostFixture::SetUp();
        engine.registerRequest(requestNamed(id), recorder.callback(), 60000);
    }
};

TEST_F(Sections, DispatchLogLinesAndAllDispatchedLine)
{
    // The final section comes first and waits. The end of the request is therefore known before
    // anything is delivered, but it may be logged only after 1 and 2 have gone out.
    engine.addResultSection(id, 3, sectionValue(3), true, 1);
    engine.addResultSection(id, 1, sectionValue(1), false, 1);
    engine.addResultSection(id, 2, sectionValue(2), false, 1);
    for (int i = 1; i <= 3; ++i)
        EXPECT_EQ(countLogged(info(QStringLiteral("ZoAiChat::StreamInfo::dispatchResultSection "
                                                  "dispatch request_id: [r1] data_index: [%1]")
                                       .arg(i))),
            1);
    // Counted and not just searched for, since the dispatch code runs once for each of the three
    // arrivals and must report the end only on the last.
    EXPECT_EQ(
        countLogged(info(QStringLiteral("ZoAiChat::StreamInfo::dispatchResultSection request_id: "
                                        "[r1] last_index: [3] all data dispatched"))),
        1);
    EXPECT_FALSE(registered(engine, id));
}

TEST_F(Sections, QueuedDuplicateDoesNotHoldBackTheFinalError)
{
    engine.addResultSection(id, 2, sectionValue(2), false, 1);
    engine.addResultSection(id, 2, sectionValue(2), false, 1);
    // Releases 1 and the first copy of 2. The second copy stays on top of the queue with an index
    // that has already been passed.
    engine.addResultSection(id, 1, sectionValue(1), false, 1);
    ASSERT_EQ(recorder.calls.size(), 2u);

    ai_notify::protocol::ErrorInfo denied;
    denied.type = ai_notify::protocol::ErrorInfo::UserDenied;
    denied.code = 403;
    denied.detail = QStringLiteral(R"({"code":403,"msg":"denied"})");
    // The error names no request, so it reaches "r1" through the engine. It is queued as section
    // 3, behind the old copy of 2, which must be thrown away first or the error would wait
    // forever.
    engine.onError(denied);

    ASSERT_EQ(recorder.calls.size(), 3u);
    EXPECT_TRUE(recorder.calls.back().finished);
    // The detail was JSON text; the caller gets it parsed, as an object under "data".
    EXPECT_EQ(recorder.calls.back().result,
        QJsonValue(QJsonObject { { QStringLiteral("data"),
            QJsonObject { { QStringLiteral("code"), 403 },
                { QStringLiteral("msg"), QStringLiteral("denied") } } } }));
    EXPECT_TRUE(logged(info(QStringLiteral(
        "ZoAiChat::StreamInfo::dispatchResultSection ignore request_id: [r1] data_index: [2]"))));
}

// The warning names the unknown id, and the request that is registered must not receive the stray
// section, although it is waiting for index 1.
TEST_F(Sections, SectionForUnknownRequestIsDroppedWithWarning)
{
    engine.addResultSection(QStringLiteral("nobody"), 1, sectionValue(1), true, 1);
    EXPECT_TRUE(logged(warning(QStringLiteral(
        "ZoAiChatClientImpl::addResultSection request_id: [nobody] try add invalid section"))));
    EXPECT_TRUE(recorder.calls.empty());
}

TEST_F(Sections, TimeoutAfterTwoSectionsArrivesAsSectionThree)
{
    engine.addResultSection(id, 1, sectionValue(1), false, 1);
    engine.addResultSection(id, 2, sectionValue(2), false, 1);
    engine.addResultSection(
        id, 5, sectionValue(5), false, 1); // waits behind the gap, never delivered
    // Calls the timeout handler directly instead of waiting for the timer of 60000 ms.
    engine.onRequestTimeout(id);

    // The error takes index 3, the next one due after 1 and 2, and so fills the gap itself. With
    // the highest queued index plus one, 6, it would wait behind the missing sections.
    ASSERT_EQ(recorder.calls.size(), 3u);
    EXPECT_EQ(recorder.calls[2].result,
        QJsonValue(errorResult(401, "The user is not connected to the server")));
    EXPECT_TRUE(recorder.calls[2].finished);
    EXPECT_TRUE(logged(info(QStringLiteral(
        "ZoAiChat::StreamInfo::dispatchResultSection dispatch request_id: [r1] data_index: [3]"))));
    EXPECT_TRUE(logged(info(
        QStringLiteral("ZoAiChat::StreamInfo::throwError request_id: [r1] throw error: "
                       "[{\"code\":401,\"msg\":\"The user is not connected to the server\"}]"))));
    EXPECT_FALSE(registered(engine, id));
}

TEST_F(Sections, ErrorTakesTheNextIndexAndEndsTheRequest)
{
    engine.addResultSection(id, 1, sectionValue(1), false, 1);
    engine.failRequest(id, makeError(42, "boom"), true);
    ASSERT_EQ(recorder.calls.size(), 2u);
    EXPECT_EQ(recorder.calls[1].result, QJsonValue(errorResult(42, "boom")));
    EXPECT_TRUE(recorder.calls[1].finished);
    EXPECT_FALSE(registered(engine, id));
}

// Works on the record alone, without an engine or a callback: addResultSection and throwError only
// queue, and takeNextSection hands out the next section that is due.
TEST(StreamRecord, ErrorTakesTheNextIndexAndIsKept)
{
    ZoAiChat::StreamInfo record;
    record.requestId = QStringLiteral("r1");
    ASSERT_TRUE(record.addResultSection(1, sectionValue(1), false));
    ZoAiChat::StreamInfo::Delivery next;
    ASSERT_TRUE(record.takeNextSection(&next));
    ASSERT_TRUE(record.throwError(makeError(42, "boom"), true));
    // The record keeps the bare error, while the section handed out below carries it in the form
    // callers receive.
    EXPECT_EQ(record.error, QJsonValue(makeError(42, "boom")));
    // Section 1 has been taken, so the error becomes section 2 and also marks the end.
    EXPECT_EQ(record.lastIndex, 2u);
    ASSERT_TRUE(record.takeNextSection(&next));
    EXPECT_EQ(next.index, 2u);
    EXPECT_TRUE(next.finished);
    EXPECT_EQ(next.value, QJsonValue(errorResult(42, "boom")));
    // One final result: nothing more once it is out.
    EXPECT_FALSE(record.throwError(makeError(43, "again"), false));
    // The refused second error must not have left anything in the queue either.
    EXPECT_FALSE(record.takeNextSection(&next));
}

// A callback that asks to be dismissed does not end its request: the timeout still reaches it as a
// final result. Both calls ask for it, so the log line is expected twice.
TEST_F(Sections, DismissedCallbackStillReceivesTheErrorAndEachTrueIsLogged)
{
    recorder.dismiss = true;
    engine.addResultSection(id, 1, sectionValue(1), false, 1);
    engine.onRequestTimeout(id);
    ASSERT_EQ(recorder.calls.size(), 2u);
    EXPECT_TRUE(recorder.calls[1].finished);
    EXPECT_EQ(countLogged(info(QStringLiteral("ZoAiChat::StreamInfo::dispatchResultSection "
                                              "request_id: [r1] clear stream callback by user"))),
        2);
}

TEST(SectionQueue, SmallestIndexOnTopAndEqualIndicesKeepArrivalOrder)
{
    ZoAiChat::SectionQueue queue;
    // The values pushed are the arrival positions 0 to 6, which tell equal indices apart. Index 2
    // arrives at positions 1, 3 and 5 and must come out in that order; index 5 arrives at 0 and 6.
    // A plain binary heap would not promise this.
    const unsigned indices[] = { 5, 2, 9, 2, 1, 2, 5 };
    for (int i = 0; i < 7; ++i)
        queue.push(indices[i], QJsonValue(i));
    std::vector<std::pair<unsigned, int>> order;
    while (!queue.isEmpty()) {
        ZoAiChat::SectionQueue::Section s = queue.pop();
        order.emplace_back(s.index, s.value.toInt());
    }
    const std::vector<std::pair<unsigned, int>> expected { { 1, 4 }, { 2, 1 }, { 2, 3 }, { 2, 5 },
        { 5, 0 }, { 5, 6 }, { 9, 2 } };
    EXPECT_EQ(order, expected);
}

// Callbacks run synchronously inside the dispatch loop when the caller lives on the application
// thread, so they may change the registry under the engine's feet.
TEST_F(Sections, CallbackThatEndsItsOwnRequestStopsDelivery)
{
    // Section 2 waits for section 1, so the dispatch loop has more to deliver when the callback
    // ends the request.
    engine.addResultSection(id, 2, sectionValue(2), false, 1);
    recorder.onCall = [&](const Delivery&) {
        engine.finishRequest(id);
    };
    // Section 1 is delivered and its callback removes the record. The loop has to notice this
    // after the call, before it touches the queue again, or section 2 would follow from a record
    // that is gone.
    engine.addResultSection(id, 1, sectionValue(1), false, 1);
    EXPECT_EQ(recorder.calls.size(), 1u);
    EXPECT_FALSE(registered(engine, id));
}

TEST_F(Sections, CallbackThatReRegistersItsIdReplacesItsOwnRequest)
{
    Recorder second;
    engine.addResultSection(id, 2, sectionValue(2), false, 1);
    engine.addResultSection(id, 3, sectionValue(3), true, 1);
    recorder.onCall = [&](const Delivery&) {
        // Cleared before the id is registered again, because the replacement calls this recorder
        // once more with its final error; with the hook still set, that call would register the id
        // yet again.
        recorder.onCall = nullptr;
        engine.registerRequest(requestNamed(id), second.callback(), 60000);
        // Plenty of other requests join the registry meanwhile.
        for (int i = 0; i < 200; ++i)
            engine.registerRequest(
                requestNamed(QStringLiteral("other-%1").arg(i)), Recorder().callback(), 60000);
    };
    // Delivers section 1, and from within that call the record is replaced and the registry grows
    // by 200 entries. A reference into the registry held across the callback could be left
    // dangling.
    engine.addResultSection(id, 1, sectionValue(1), false, 1);
    // The first request ends with the replacement, in place of its queued sections; they were
    // its answer, not the new request's.
    ASSERT_EQ(recorder.calls.size(), 2u);
    EXPECT_TRUE(recorder.calls[1].finished);
    EXPECT_EQ(recorder.calls[1].result.toObject(),
        errorResult(60011, "request replaced by a newer request with the same request_id"));
    // Sections 2 and 3 were queued for the old request and must not show up in the new one.
    EXPECT_TRUE(second.calls.empty());
    ASSERT_TRUE(registered(engine, id));
    // The new record counts from the beginning: its next index is 1, not 2.
    EXPECT_EQ(recordOf(engine, id).nextIndex, 1u);
    EXPECT_TRUE(recordOf(engine, id).sections.isEmpty());
    // The 200 others and the one under the reused id.
    EXPECT_EQ(engine.requestIds().size(), 201);
}

// The new request enters the registry while the old one is on its way out. The old one must still
// be called exactly once and be removed.
TEST_F(Sections, CallbackThatStartsARequestWhileAnErrorIsDelivered)
{
    recorder.onCall = [&](const Delivery&) {
        engine.request("ev", "chat", QJsonObject(), QJsonValue(), Recorder().callback());
    };
    engine.onRequestTimeout(id);
    ASSERT_EQ(recorder.calls.size(), 1u);
    EXPECT_FALSE(registered(engine, id));
}

// The engine as the module owns it: a callback that gives back the last reference ends the
// deliveries at once, and the engine goes once control is back in the event loop.
TEST(SectionsEngineLifetime, CallbackThatReleasesTheEngineEndsDeliveryQuietly)
{
    QSharedPointer<ZoAiChatClientImpl> engine = ZoAiChatClientImpl::create();
    // Watches the engine without keeping it alive: it turns null when the object is destroyed.
    const QPointer<ZoAiChatClientImpl> watch(engine.data());
    Recorder recorder;
    const QString id = QStringLiteral("gone");
    engine->registerRequest(requestNamed(id), recorder.callback(), 60000);
    engine->addResultSection(id, 2, sectionValue(2), false, 1);
    recorder.onCall = [&](const Delivery&) {
        engine.reset();
    };
    // Called through the watcher because the callback resets the shared pointer in the middle of
    // this very call. Section 2 is already due by then, but is no longer delivered.
    watch->addResultSection(id, 1, sectionValue(1), false, 1);
    EXPECT_EQ(recorder.calls.size(), 1u);
    EXPECT_EQ(engine, nullptr);
    // The engine cannot be destroyed inside its own call, so the event loop has to run before the
    // watcher turns null; 5000 ms is just the upper limit.
    EXPECT_TRUE(zoai::test::waitFor([&] { return watch.isNull(); }, 5000));
}

TEST(SectionsEngineLifetime, CallbackThatReleasesTheEngineDuringATimeout)
{
    QSharedPointer<ZoAiChatClientImpl> engine = ZoAiChatClientImpl::create();
    const QPointer<ZoAiChatClientImpl> watch(engine.data());
    Recorder recorder;
    // With a timeout of 0 the timer fires as soon as the event loop runs, so here the last
    // reference is given up from inside the timeout handling and not from a call made by the test.
    engine->registerRequest(requestNamed(QStringLiteral("t")), recorder.callback(), 0);
    recorder.onCall = [&](const Delivery&) {
        engine.reset();
    };
    EXPECT_TRUE(zoai::test::waitFor([&] { return !recorder.calls.empty(); }, 5000));
    EXPECT_TRUE(zoai::test::waitFor([&] { return watch.isNull(); }, 5000));
    // Checked after the engine is gone, so a second delivery during its destruction would be seen
    // too.
    EXPECT_EQ(recorder.calls.size(), 1u);
    EXPECT_EQ(engine, nullptr);
}

TEST(SectionsEngineLifetime, RegisteredCallbacksAreNotCalledWhenTheEngineGoes)
{
    Recorder recorder;
    {
        ZoAiChatClientImpl engine(nullptr);
        engine.registerRequest(requestNamed(QStringLiteral("a")), recorder.callback(), 0);
        engine.registerRequest(requestNamed(QStringLiteral("b")), recorder.callback(), 60000);
    }
    // Gives a timer or a posted call that outlived the engine the time to show itself.
    zoai::test::spin(20);
    EXPECT_TRUE(recorder.calls.empty());
}

} // namespace

namespace {

TEST_F(Sections, ThrowingCallbackDoesNotUnwindThroughTheEngine)
{
    // Throws for sections that are not final, so the first delivery fails and the second one
    // works.
    recorder.onCall = [](const Delivery& d) {
        if (!d.finished)
            throw std::runtime_error("caller bug");
    };
    EXPECT_NO_THROW(engine.addResultSection(id, 1, sectionValue(1), false, 1));
    EXPECT_NO_THROW(engine.addResultSection(id, 2, sectionValue(2), true, 1));
    // The throwing call counts as delivered: section 1 is not repeated, section 2 follows in
    // order, and the request ends as usual.
    ASSERT_EQ(recorder.calls.size(), 2u);
    EXPECT_TRUE(recorder.calls[1].finished);
    EXPECT_TRUE(logged(warning(QStringLiteral(
        "ZoAiChat::StreamInfo::dispatchResultSection request_id: [r1] callback threw"))));
    EXPECT_FALSE(registered(engine, id));
}

} // namespace

namespace {

// A caller on the application thread may answer a final result by sending its request again
// under the same id: the new request must get a record of its own and its own final result.
struct RetryCase
{
    const char* name;
    std::function<void(ZoAiChatClientImpl&)> end; ///< ends the first request
};

class RetryUnderTheSameId : public HostFixture, public ::testing::WithParamInterface<RetryCase>
{
};

// The old request sends its successor from within its own final callback. When that callback
// returns, the engine is still finishing the old one, and must not remove the new record just
// because it has the same id.
TEST_P(RetryUnderTheSameId, TheNewRequestLivesOn)
{
    // Declared before the engine, and so destroyed after it, because the engine's transports point
    // to it.
    FakePushAgent agent; // not connected: the requests wait in the send buffer
    ZoAiChatClientImpl engine(nullptr, fakeTransports(&agent));
    const QJsonObject params { { QStringLiteral("request_id"), QStringLiteral("again") } };
    Recorder first;
    Recorder second;
    engine.request("ev", "chat", params, QJsonObject(), first.callback());
    // Only the first recorder repeats the request; the second has no hook, so the chain ends after
    // one retry.
    first.onCall = [&](const Delivery& d) {
        if (d.finished)
            engine.request("ev", "chat", params, QJsonObject(), second.callback());
    };
    GetParam().end(engine);
    ASSERT_EQ(first.calls.size(), 1u);
    EXPECT_TRUE(first.calls[0].finished);

    ASSERT_TRUE(registered(engine, QStringLiteral("again")));
    // Cleaning up the old request must not stop the timer of the new one, or a lost answer would
    // leave it waiting without end.
    EXPECT_TRUE(recordOf(engine, QStringLiteral("again")).timer->isActive());
    // Section 1 is accepted again because the new record starts its own count; with the old count
    // it would be dropped as a duplicate.
    engine.addResultSection(QStringLiteral("again"), 1, sectionValue(1), true, 1);
    ASSERT_EQ(second.calls.size(), 1u);
    EXPECT_TRUE(second.calls[0].finished);
    // The first recorder still has its single final result, so nothing meant for the new request
    // went to the old callback.
    EXPECT_EQ(first.calls.size(), 1u);
    EXPECT_FALSE(registered(engine, QStringLiteral("again")));
}

// Each row ends the first request by a different route through the engine, since each route has
// its own point at which the old record is removed.
INSTANTIATE_TEST_SUITE_P(Engine, RetryUnderTheSameId,
    ::testing::Values(RetryCase { "after_final_section",
                          [](ZoAiChatClientImpl& e) {
                              e.addResultSection(
                                  QStringLiteral("again"), 1, sectionValue(1), true, 1);
                          } },
        RetryCase { "after_timeout",
            [](ZoAiChatClientImpl& e) {
                e.onRequestTimeout(QStringLiteral("again"));
            } },
        RetryCase { "after_failing_answer",
            [](ZoAiChatClientImpl& e) {
                ai_notify::protocol::MessageItem answer;
                // The request id in the header leads the answer to its request; the status 500
                // makes it a failure, which also has to end the request with one final result.
                answer.header = { { "request_id", "again" }, { "status", "500" } };
                answer.body = QByteArrayLiteral("{\"code\":7}");
                e.onAgentMessage(answer);
            } },
        RetryCase { "after_key_failure",
            [](ZoAiChatClientImpl& e) {
                ZoAiChat::RequestInfo parked;
                parked.requestId = QStringLiteral("again");
                // Read from the record while the first request is still registered. After the
                // retry the same id leads to the new record, so the id alone could not tell the
                // two apart.
                parked.registration = recordOf(e, parked.requestId).registration;
                e.onDealPendingRequest({ parked }, QStringLiteral("no key"), false);
            } }),
    [](const ::testing::TestParamInfo<RetryCase>& row) { return std::string(row.param.name); });

} // namespace
