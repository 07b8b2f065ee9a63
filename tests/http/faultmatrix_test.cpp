// Failures of the HTTP road, one row each, through the module as the suite loads it: a client on
// its own thread, the reference service (which signs, encrypts, streams, drops and can be killed)
// or the scripted server (which cuts the bytes exactly as a row needs), both on loopback TLS.
// Every row checks what the caller gets and prints the time from the fault to the final result.
// Rows whose outcome the client can know use a long time-out, so an end that waits for a timer
// shows as 60007 instead of the row's own result; only true silence ends by the time-out.
#include "api/homethread.h"
#include "host/zohostprofile.h"
#include "host/zohostruntime.h"
#include "host/zohosttls.h"
#include "scriptedhttpsserver.h"
#include "support/eventloop.h"
#include "zorefhttpapi.h"
#include "zorefserver.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <cstdio>
#include <gtest/gtest.h>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>
#include <zoaichatclient/IZoAiChatClient.h>

using httptest::ScriptedHttpsServer;
using httptest::ScriptedReply;
using zoai::test::HomeThread;
using zoai::test::waitFor;

namespace {

// The suite set-up writes these key values both into the service's configuration and into the host
// profile. The two copies must match: the service checks signatures and decrypts bodies with its
// own copy, so changing one side alone would make the reference rows end with a refusal instead of
// their fault.
constexpr char kAccessId[] = "AKfault012345678";
constexpr char kSecret[] = "fault-secret-0123456789abcdefghi";
constexpr char kAesKey[] = "ZmI0hANeUjz2HHIet8V9LRBxOkU4LWR5MKvrAyAjEAC=";
constexpr char kAesIv[] = "fault-iv-0123456";
// TearDown() searches each captured log line for this text, so it must stay a string that no
// ordinary log message would contain.
constexpr char kSession[] = "fault-session-not-for-logs";
// A time-out that no prompt ending comes near; a row that ends at it shows as 60007.
constexpr int kLongTimeoutMs = 20000;
// The silence rows wait this long in full, so it is kept short. It must stay well below the 30000
// ms that the v5 silence row asks the service to delay, or the answer could win the race.
constexpr int kSilenceTimeoutMs = 1500;
// What a row may take at most before it counts as hanging: a section restarts the wait with the
// HTTP default of 150 s, so an ending that waits for a timer still arrives within this.
constexpr int kRowBudgetMs = 175000;

enum class Server { Reference, Scripted };
enum class Road { Plain, V5 };
// Picks the moment from which the test measures a row's time. The two later choices need at least
// one result to arrive first, and the test fails if none does.
enum class Clock {
    FromRequest, ///< the fault is the reply itself
    FromFirstSection, ///< the fault follows the first section at once
    FromKill, ///< the service is killed after the first section
};

// The table fills this struct by position, so the order of the fields is part of its contract. A
// row uses either data or reply, depending on its server, and leaves the other empty or null.
struct FaultRow
{
    const char* name;
    Server server;
    Road road;
    Clock clock;
    /// Reference rows: the request's data, which tells the service what fault to show.
    QJsonObject data;
    /// Scripted rows: the reply.
    ScriptedReply (*reply)();
    int timeoutMs;
    /// The final result: 0 for a good last section, else the error code.
    int finalCode;
    /// Results before the final one.
    int sectionsBefore;
    /// The final error's "msg" contains this status ("status: [<this>]"), when set.
    const char* status = nullptr;
};

// Supplies the last part of the generated test name. GoogleTest needs such names to be unique and
// made of ASCII letters, digits and underscores, so a row's name must keep to that.
std::string printable(const FaultRow& row)
{
    return row.name;
}

// Failure messages name the row instead of dumping its bytes.
[[maybe_unused]] void PrintTo(const FaultRow& row, std::ostream* os)
{
    *os << row.name;
}

// Wraps a section in the service's envelope as one server-sent event. Compact JSON keeps the event
// on one line, and the blank line closes it: {"content_seq":1} becomes
// data:{"code":0,"data":{"content_seq":1}} followed by two line ends.
QByteArray dataLine(const QJsonObject& data)
{
    return QByteArrayLiteral("data:")
        + QJsonDocument(
            QJsonObject { { QStringLiteral("code"), 0 }, { QStringLiteral("data"), data } })
              .toJson(QJsonDocument::Compact)
        + QByteArrayLiteral("\n\n");
}

// The line end comes after the closing brace, inside the body. The row expects that trailing byte
// to add neither an error nor an extra result: one final result with code 0.
ScriptedReply jsonEndingWithLineEnd()
{
    // No completion member: the answer is complete because the reply is.
    return ScriptedReply::json(200,
        R"({"code":0,"msg":"ok","data":{"content":"whole"}})"
        "\n");
}

// Cuts one heartbeat between its event line and its data line, so the reader has to remember the
// event name until the next piece. The row expects a single result, the answer section, which is
// final because msg_finished is true.
ScriptedReply heartbeatInTwoReads()
{
    ScriptedReply reply = ScriptedReply::head(200, { { "Content-Type", "text/event-stream" } });
    reply.then("event:heartbeat\n");
    // The request_id repeats what the test sends, "fm-" plus the row's name, so renaming the row
    // means changing this text too.
    reply.then(
        R"(data:{"request_id":"fm-heartbeat_event_and_data_in_two_reads","stream":true,"time":"t"})"
        "\n\n",
        150);
    reply.then(dataLine({ { QStringLiteral("content_seq"), 1 },
                   { QStringLiteral("content"), QStringLiteral("answer") },
                   { QStringLiteral("msg_finished"), true } }),
        150);
    return reply;
}

// Sends two good sections, neither with msg_finished, and then ends the body in good order. The
// row expects both sections to be delivered, followed by 60006 as a third result that still names
// status 200.
ScriptedReply streamEndsWithoutFinalSection()
{
    ScriptedReply reply = ScriptedReply::head(200, { { "Content-Type", "text/event-stream" } });
    reply.then(dataLine({ { QStringLiteral("content_seq"), 1 },
        { QStringLiteral("content"), QStringLiteral("a") } }));
    reply.then(dataLine({ { QStringLiteral("content_seq"), 2 },
                   { QStringLiteral("content"), QStringLiteral("b") } }),
        50);
    return reply;
}

ScriptedReply silenceAfterHeaders()
{
    ScriptedReply reply = ScriptedReply::head(200, { { "Content-Type", "text/event-stream" } });
    // The empty held piece keeps the reply open after its headers without sending any body.
    // TearDown() releases it once the client is gone.
    reply.thenHeld(QByteArray());
    return reply;
}

// Works on its own copy of the object and overwrites any "question" or "stream" already in it, so
// a row cannot set those two through extra.
QJsonObject streamed(QJsonObject extra)
{
    extra.insert(QStringLiteral("question"), QStringLiteral("what breaks?"));
    extra.insert(QStringLiteral("stream"), true);
    return extra;
}

const std::vector<FaultRow>& rows()
{
    // Built on the first call, so it is ready whenever the test registration at the end asks for
    // it. To read a row: sections 3 with drop, then 60006, 1 and "200", means one good section
    // arrives, then an error naming status 200, two results in all. The killed rows give -1
    // because how many sections get through before the kill depends on timing.
    static const std::vector<FaultRow> table {
        { "stream_cut_after_first_section", Server::Reference, Road::Plain, Clock::FromFirstSection,
            streamed({ { QStringLiteral("sections"), 3 }, { QStringLiteral("drop"), true } }),
            nullptr, kLongTimeoutMs, 60006, 1, "200" },
        { "stream_cut_after_first_section_v5", Server::Reference, Road::V5, Clock::FromFirstSection,
            streamed({ { QStringLiteral("sections"), 3 }, { QStringLiteral("drop"), true } }),
            nullptr, kLongTimeoutMs, 60006, 1, "200" },
        { "service_killed_mid_stream", Server::Reference, Road::Plain, Clock::FromKill,
            streamed({ { QStringLiteral("sections"), 5 }, { QStringLiteral("delay_ms"), 700 } }),
            nullptr, kLongTimeoutMs, 60006, -1 },
        { "service_killed_mid_stream_v5", Server::Reference, Road::V5, Clock::FromKill,
            streamed({ { QStringLiteral("sections"), 5 }, { QStringLiteral("delay_ms"), 700 } }),
            nullptr, kLongTimeoutMs, 60006, -1 },
        { "error_status_with_empty_body", Server::Reference, Road::Plain, Clock::FromRequest,
            { { QStringLiteral("question"), QStringLiteral("q") },
                { QStringLiteral("empty"), true }, { QStringLiteral("http_status"), 502 } },
            nullptr, kLongTimeoutMs, 60006, 0, "502" },
        { "error_status_with_empty_body_v5", Server::Reference, Road::V5, Clock::FromRequest,
            { { QStringLiteral("question"), QStringLiteral("q") },
                { QStringLiteral("empty"), true }, { QStringLiteral("http_status"), 502 } },
            nullptr, kLongTimeoutMs, 60006, 0, "502" },
        { "json_answer_ending_with_line_end", Server::Scripted, Road::Plain, Clock::FromRequest, {},
            jsonEndingWithLineEnd, kLongTimeoutMs, 0, 0 },
        { "stream_last_line_without_line_end", Server::Reference, Road::Plain, Clock::FromRequest,
            streamed({ { QStringLiteral("sections"), 3 },
                { QStringLiteral("no_final_newline"), true } }),
            nullptr, kLongTimeoutMs, 0, 2 },
        { "stream_last_line_without_line_end_v5", Server::Reference, Road::V5, Clock::FromRequest,
            streamed({ { QStringLiteral("sections"), 3 },
                { QStringLiteral("no_final_newline"), true } }),
            nullptr, kLongTimeoutMs, 0, 2 },
        { "heartbeat_event_and_data_in_two_reads", Server::Scripted, Road::Plain,
            Clock::FromRequest, {}, heartbeatInTwoReads, kLongTimeoutMs, 0, 0 },
        { "stream_ends_cleanly_without_final_section", Server::Scripted, Road::Plain,
            Clock::FromRequest, {}, streamEndsWithoutFinalSection, kLongTimeoutMs, 60006, 2,
            "200" },
        { "silence_after_headers", Server::Scripted, Road::Plain, Clock::FromRequest, {},
            silenceAfterHeaders, kSilenceTimeoutMs, 60007, 0 },
        { "silence_after_headers_v5", Server::Reference, Road::V5, Clock::FromRequest,
            { { QStringLiteral("question"), QStringLiteral("q") },
                { QStringLiteral("delay_ms"), 30000 } },
            nullptr, kSilenceTimeoutMs, 60007, 0 },
    };
    return table;
}

// One request's results with the moment each arrived.
struct Timeline
{
    // Results are added from the client's callback while the test thread polls count() and done().
    // The three lists grow together under this lock, so one index means the same result in each of
    // them.
    std::mutex mutex;
    QList<QJsonObject> results;
    QList<bool> finished;
    QList<qint64> at;

    // A value that is not a JSON object is stored as an empty object, which the test's checks for
    // non-empty data then catch.
    void add(const QJsonValue& v, bool f, qint64 ms)
    {
        std::lock_guard<std::mutex> lock(mutex);
        results.append(v.toObject());
        finished.append(f);
        at.append(ms);
    }
    int count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return results.size();
    }
    // Looks at the newest flag alone, so a non-final result arriving after the final one would
    // make this false again.
    bool done()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return !finished.isEmpty() && finished.back();
    }
};

struct Measured
{
    std::string row;
    qint64 ms;
    std::string outcome;
};

// The two servers and the measurements are shared by all rows through static members, while each
// row gets its own home thread and client.
class FaultMatrix : public ::testing::TestWithParam<FaultRow>
{
protected:
    static void SetUpTestSuite()
    {
        zoai::refservice::ZoRefServiceConfig config;
        config.certFile = ZOAI_TEST_CERT_DIR "/server.pem";
        config.keyFile = ZOAI_TEST_CERT_DIR "/server.key";
        config.http.accessId = kAccessId;
        config.http.secretKey = kSecret;
        config.http.aesKeyBase64 = kAesKey;
        config.http.aesIv = kAesIv;
        reference = new zoai::refservice::ZoRefServer(config);
        std::string error;
        // The service has to be running before its base URL is read for the v5 domain further
        // down.
        ASSERT_TRUE(reference->start(error)) << error;
        scripted = new ScriptedHttpsServer(QStringLiteral(ZOAI_TEST_CERT_DIR "/server.pem"),
            QStringLiteral(ZOAI_TEST_CERT_DIR "/server.key"));
        ASSERT_TRUE(scripted->start());

        ZoHostProfile& profile = ZoHostProfile::instance();
        profile.setValue(QStringLiteral("account/user_id"), QStringLiteral("fault-user"));
        profile.setValue(QStringLiteral("account/session_id"), QLatin1String(kSession));
        profile.setValue(QStringLiteral("credentials/http_access_id"), QLatin1String(kAccessId));
        profile.setValue(QStringLiteral("credentials/http_secret_key"), QLatin1String(kSecret));
        profile.setValue(QStringLiteral("credentials/aes_key"), QLatin1String(kAesKey));
        profile.setValue(QStringLiteral("credentials/aes_iv"), QLatin1String(kAesIv));
        // No "AIServer" value: enable_v5 requests and key fetches use the v5 domain.
        profile.setValue(QStringLiteral("domains/aiapichatserverv5"),
            QString::fromStdString(reference->baseUrl()));
        profile.setValue(
            QStringLiteral("tls/ca_file"), QStringLiteral(ZOAI_TEST_CERT_DIR "/ca.pem"));
        // Comes after the CA file is in the profile. The loopback servers present the build's test
        // certificate, so a client without that CA would fail in the handshake.
        ASSERT_GE(ZoHostTls::applyToDefaultConfiguration(), 0);
    }

    static void TearDownTestSuite()
    {
        std::printf("\nfault matrix (time from the fault to the final result)\n");
        for (const Measured& m : measured)
            std::printf("  %-44s %8lld ms  %s\n", m.row.c_str(), static_cast<long long>(m.ms),
                m.outcome.c_str());
        std::fflush(stdout);
        delete scripted;
        scripted = nullptr;
        reference->stop();
        delete reference;
        reference = nullptr;
    }

    void SetUp() override
    {
        // Capture starts before the client exists, so the search in TearDown() also covers what is
        // logged while it is created.
        ZoHostRuntime::startLogCapture();
        home.run([this] { client = CreateChatClient(); });
    }

    void TearDown() override
    {
        // The client goes first, on the thread that created it, so releasing the held replies
        // afterwards cannot bring it new results, and lines logged during its destruction are
        // searched as well.
        home.run([this] { DestroyChatClient(client); });
        scripted->release();
        zoai::test::spin(50);
        for (const QString& line : ZoHostRuntime::capturedLogLines())
            EXPECT_FALSE(line.contains(QLatin1String(kSession))) << qPrintable(line);
        ZoHostRuntime::stopLogCapture();
        ZoHostRuntime::clearCapturedLogLines();
        // A killed row leaves the service stopped, so it is started again for the next row. The v5
        // domain was written to the profile once for the whole suite, so later v5 rows rely on the
        // service coming back at the same address.
        if (!reference->running()) {
            std::string error;
            EXPECT_TRUE(reference->start(error)) << error;
        }
    }

    static inline zoai::refservice::ZoRefServer* reference = nullptr;
    static inline ScriptedHttpsServer* scripted = nullptr;
    static inline std::vector<Measured> measured;
    HomeThread home;
    IZoAiChatClient* client = nullptr;
};

} // namespace

// Points the profile at the row's server, sends one request and waits for its final result,
// marking the moment of the fault on the way. The measurement is recorded before the checks, so a
// failing row still appears in the printed table.
TEST_P(FaultMatrix, EndsWithItsOutcome)
{
    const FaultRow& row = GetParam();
    const QString id = QStringLiteral("fm-") + QLatin1String(row.name);
    const bool v5 = row.road == Road::V5;
    ZoHostProfile& profile = ZoHostProfile::instance();
    // Both servers take turns under the same profile key, so each row writes it again before
    // sending. The reference service has its chat API below "/aiapi", while the scripted server is
    // used at its root.
    if (row.server == Server::Scripted) {
        profile.setValue(QStringLiteral("domains/aiapichatserver"), scripted->baseUrl());
        // The responder stays installed after this row ends, so it captures a copy of the function
        // pointer and nothing that belongs to this test run.
        ScriptedReply (*make)() = row.reply;
        scripted->responder = [make](const httptest::ReceivedRequest&) {
            return make();
        };
    } else {
        profile.setValue(QStringLiteral("domains/aiapichatserver"),
            QString(QString::fromStdString(reference->baseUrl()) + QStringLiteral("/aiapi")));
    }
    const QJsonObject params { { QStringLiteral("request_id"), id },
        { QStringLiteral("component"), QStringLiteral("fault-matrix") },
        { QStringLiteral("use_http"), true },
        { QStringLiteral("api_path"), QStringLiteral("/api/v1/chat") },
        { QStringLiteral("api_method"), QStringLiteral("post") },
        { QStringLiteral("timeout_ms"), row.timeoutMs }, { QStringLiteral("enable_v5"), v5 },
        // The scripted server answers in plain JSON.
        { QStringLiteral("privatization"), row.server == Server::Scripted } };
    const QJsonObject data = row.server == Server::Scripted
        ? QJsonObject { { QStringLiteral("question"), QStringLiteral("scripted") } }
        : row.data;

    Timeline timeline;
    QElapsedTimer clock;
    // Started before the request is sent, so a row timed from its request includes sending it and
    // leaves faultAt at 0.
    clock.start();
    home.run([&] {
        client->request("chat", "chat", params, data, [&timeline, &clock](QJsonValue v, bool f) {
            timeline.add(v, f, clock.elapsed());
            return false;
        });
    });
    qint64 faultAt = 0;
    if (row.clock != Clock::FromRequest) {
        ASSERT_TRUE(waitFor([&] { return timeline.count() > 0; }, kRowBudgetMs));
        {
            std::lock_guard<std::mutex> lock(timeline.mutex);
            // The service drops the connection straight after the first section, so that section's
            // arrival stands in for the moment of the fault.
            faultAt = timeline.at.first();
        }
        if (row.clock == Clock::FromKill) {
            // If the stream had already ended, the kill would test nothing, so the row fails here
            // instead of passing by luck.
            ASSERT_FALSE(timeline.done()) << "the stream must still be running when killed";
            // Read before stop(), so the time the service takes to go down counts towards the row.
            // It replaces the first section's time set above.
            faultAt = clock.elapsed();
            reference->stop();
        }
    }
    const bool ended = waitFor([&] { return timeline.done(); }, kRowBudgetMs);

    // Held until the test returns so the lists can be read directly. The mutex is not recursive,
    // so calling count() or done() below this line would deadlock.
    std::lock_guard<std::mutex> lock(timeline.mutex);
    // With the first section at 790 ms and the final result at 812 ms, a cut stream shows as 22
    // ms. A row that never ended shows the time waited so far.
    const qint64 ms = (ended ? timeline.at.last() : clock.elapsed()) - faultAt;
    // With no results the index is -1, for which QList::value() returns an empty object, so the
    // lines below also work for a row that got nothing.
    const QJsonObject last = timeline.results.value(timeline.results.size() - 1);
    const QJsonObject lastData = last.value(QStringLiteral("data")).toObject();
    // Reads the code inside "data", not the envelope's own. A good section has none there and so
    // counts as 0.
    const int code = lastData.value(QStringLiteral("code")).toInt(0);
    // Gives texts such as "code 60006 after 1 results" or "3 results, last final" for the table.
    std::string outcome = !ended ? std::string("no final result")
        : code != 0              ? "code " + std::to_string(code) + " after "
            + std::to_string(timeline.results.size() - 1) + " results"
                    : std::to_string(timeline.results.size()) + " results, last final";
    measured.push_back({ row.name, ms, outcome });

    ASSERT_TRUE(ended);
    EXPECT_EQ(code, row.finalCode) << QJsonDocument(last).toJson().constData();
    // A value of 2 means three results in all, the final one included. A negative value skips the
    // check.
    if (row.sectionsBefore >= 0) {
        EXPECT_EQ(timeline.results.size(), row.sectionsBefore + 1);
    }
    // Stops short of the last result. Writing the limit as i + 1 keeps the loop from running when
    // there are no results or just one.
    for (int i = 0; i + 1 < timeline.results.size(); ++i) {
        EXPECT_FALSE(timeline.finished[i]);
        // A heartbeat never reaches the caller, as {} or otherwise.
        EXPECT_FALSE(timeline.results[i].value(QStringLiteral("data")).toObject().isEmpty());
    }
    // An empty final result would also read as code 0, so this tells a real last section from {}.
    if (row.finalCode == 0) {
        EXPECT_FALSE(lastData.isEmpty());
    }
    // For "502" the message has to contain "status: [502]", which shows that the HTTP status
    // reached the caller along with the error code.
    if (row.status) {
        EXPECT_TRUE(lastData.value(QStringLiteral("msg"))
                        .toString()
                        .contains(QStringLiteral("status: [%1]").arg(QLatin1String(row.status))))
            << qPrintable(lastData.value(QStringLiteral("msg")).toString());
    }
}

INSTANTIATE_TEST_SUITE_P(Http, FaultMatrix, ::testing::ValuesIn(rows()),
    [](const ::testing::TestParamInfo<FaultRow>& row) { return printable(row.param); });
