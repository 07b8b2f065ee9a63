// The upstream side of the reference service on its own: the URL rules, the event-stream and
// chunk readers, the conversation bounds, and single turns against a scripted model server over
// loopback (plain and TLS), without the client library.
#include "scriptedupstream.h"
#include "support/eventloop.h"
#include "zorefcompletionchunk.h"
#include "zorefconversationstore.h"
#include "zorefserver.h"
#include "zorefssereader.h"
#include "zorefupstream.h"
#include "zorefupstreamtarget.h"
#include "zorefupstreamturn.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QSslCertificate>
#include <QtNetwork/QSslConfiguration>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>
#include <optional>
#include <random>

using namespace zoai::refservice;
using upstreamtest::ScriptedUpstream;
using upstreamtest::UpstreamScript;
using upstreamtest::UpstreamStep;

namespace {

TEST(UpstreamTarget, UrlsAndTheLoopbackRule)
{
    struct Row
    {
        const char* name;
        const char* url;
        bool ok;
        const char* target; // request target when ok
        const char* hostHeader;
    };
    const Row rows[] = {
        { "llama.cpp base", "http://127.0.0.1:8080/v1", true, "/v1/chat/completions",
            "127.0.0.1:8080" },
        { "trailing slash", "http://127.0.0.1:8080/v1/", true, "/v1/chat/completions",
            "127.0.0.1:8080" },
        { "ollama by name", "http://localhost:11434/v1", true, "/v1/chat/completions",
            "localhost:11434" },
        { "full endpoint as given", "http://127.0.0.2:9/api/chat/completions", true,
            "/api/chat/completions", "127.0.0.2:9" },
        { "ipv6 loopback, no path", "http://[::1]:8000", true, "/chat/completions", "[::1]:8000" },
        { "https keeps its query", "https://models.example.com/openai/v1?api-version=2", true,
            "/openai/v1/chat/completions?api-version=2", "models.example.com" },
        { "plain http to a LAN address", "http://10.0.0.5:8080/v1", false, "", "" },
        { "plain http to a name", "http://models.example.com/v1", false, "", "" },
        { "a name that only starts like loopback", "http://localhost.example.com/v1", false, "",
            "" },
        { "user info", "https://user:secret@models.example.com/v1", false, "", "" },
        { "another scheme", "ftp://127.0.0.1/v1", false, "", "" },
        { "no host", "http:///v1", false, "", "" },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ZoRefUpstreamTarget target;
        std::string error;
        EXPECT_EQ(ZoRefUpstreamTarget::parse(row.url, target, error), row.ok) << error;
        if (!row.ok) {
            EXPECT_FALSE(error.empty());
            EXPECT_EQ(error.find("secret"), std::string::npos) << error;
            continue;
        }
        EXPECT_EQ(target.target, row.target);
        EXPECT_EQ(target.hostHeader, row.hostHeader);
        EXPECT_EQ(target.loopbackOnly, !target.tls);
    }
    ZoRefUpstreamTarget target;
    std::string error;
    ASSERT_TRUE(ZoRefUpstreamTarget::parse(
        "https://models.example.com:8443/v1?key=not-for-logs", target, error));
    EXPECT_EQ(target.display(), "https://models.example.com:8443/v1/chat/completions");
}

std::vector<std::string> readAll(ZoRefSseReader& reader, const std::string& stream,
    const std::vector<std::size_t>& cuts, ZoRefSseReader::Result* last = nullptr)
{
    std::vector<std::string> events;
    const auto handler = [&](const std::string& data) {
        events.push_back(data);
        return true;
    };
    std::size_t from = 0;
    for (std::size_t cut : cuts) {
        reader.feed(std::string_view(stream).substr(from, cut - from), handler);
        from = cut;
    }
    const ZoRefSseReader::Result result
        = reader.feed(std::string_view(stream).substr(from), handler);
    if (last)
        *last = result;
    return events;
}

TEST(SseReader, EventsAreTheSameHoweverTheBytesAreCut)
{
    const std::string stream = ": keep-alive comment\n"
                               "data: {\"a\":1}\n\n"
                               "event: message\r\nid: 7\r\ndata:{\"b\":2}\r\n\r\n"
                               "data: first\ndata: second\n\n"
                               "data\n\n"
                               "retry: 100\rdata: cr only\r\r"
                               "data: [DONE]\n\n";
    const std::vector<std::string> expected
        = { "{\"a\":1}", "{\"b\":2}", "first\nsecond", "", "cr only", "[DONE]" };
    ZoRefSseReader whole;
    EXPECT_EQ(readAll(whole, stream, {}), expected);

    std::mt19937 rng(12);
    for (int round = 0; round < 200; ++round) {
        std::vector<std::size_t> cuts;
        cuts.reserve(6);
        std::uniform_int_distribution<std::size_t> at(0, stream.size());
        for (int i = 0; i < 6; ++i)
            cuts.push_back(at(rng));
        std::sort(cuts.begin(), cuts.end());
        ZoRefSseReader reader;
        ASSERT_EQ(readAll(reader, stream, cuts), expected) << "round " << round;
    }
    // Every byte on its own, which splits each CRLF.
    std::vector<std::size_t> everyByte;
    for (std::size_t i = 1; i < stream.size(); ++i)
        everyByte.push_back(i);
    ZoRefSseReader bytewise;
    EXPECT_EQ(readAll(bytewise, stream, everyByte), expected);
}

TEST(SseReader, EndOfStreamStopAndLimits)
{
    std::vector<std::string> events;
    const auto take = [&](const std::string& data) {
        events.push_back(data);
        return true;
    };
    // An event whose line ended but no blank line followed counts at the end; a cut line not.
    ZoRefSseReader reader;
    EXPECT_EQ(reader.feed("data: whole line\n", take), ZoRefSseReader::Result::More);
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(reader.finish(take));
    EXPECT_EQ(events, std::vector<std::string> { "whole line" });
    events.clear();
    ZoRefSseReader cut;
    cut.feed("data: {\"choices\":[{\"delta\":{\"content\":\"ha", take);
    EXPECT_TRUE(cut.finish(take));
    EXPECT_TRUE(events.empty());

    // A handler that stops reading gets nothing more.
    ZoRefSseReader stopping;
    int calls = 0;
    EXPECT_EQ(stopping.feed("data: 1\n\ndata: 2\n\n",
                  [&](const std::string&) {
                      ++calls;
                      return false;
                  }),
        ZoRefSseReader::Result::Stopped);
    EXPECT_EQ(calls, 1);

    ZoRefSseReader small(16);
    EXPECT_EQ(small.feed("data: 0123456789abcdefXYZ", take), ZoRefSseReader::Result::TooLong);
    ZoRefSseReader manyLines(16);
    EXPECT_EQ(manyLines.feed("data: 0123456789\ndata: 0123456789\n", take),
        ZoRefSseReader::Result::TooLong);
}

TEST(CompletionChunk, WhatEachEventSays)
{
    using Kind = ZoRefCompletionChunk::Kind;
    struct Row
    {
        const char* name;
        const char* data;
        Kind kind;
        const char* text;
        const char* finish;
    };
    const Row rows[] = {
        { "text", R"({"choices":[{"index":0,"delta":{"content":"Hi"},"finish_reason":null}]})",
            Kind::Delta, "Hi", "" },
        { "role only", R"({"choices":[{"delta":{"role":"assistant"}}]})", Kind::Delta, "", "" },
        { "null content", R"({"choices":[{"delta":{"content":null}}]})", Kind::Delta, "", "" },
        { "text and finish together",
            R"({"choices":[{"delta":{"content":"."},"finish_reason":"length"}]})", Kind::Delta, ".",
            "length" },
        { "finish without delta", R"({"choices":[{"finish_reason":"stop"}]})", Kind::Delta, "",
            "stop" },
        { "usage report", R"({"choices":[],"usage":{"total_tokens":9}})", Kind::Delta, "", "" },
        { "done", " [DONE] ", Kind::Done, "", "" },
        { "error object", R"({"error":{"message":"model not found","type":"invalid"}})",
            Kind::Error, "", "" },
        { "not json", "{oops", Kind::Malformed, "", "" },
        { "json but no object", "[1,2]", Kind::Malformed, "", "" },
        { "no choices", R"({"id":"x"})", Kind::Malformed, "", "" },
        { "content not text", R"({"choices":[{"delta":{"content":5}}]})", Kind::Malformed, "", "" },
        { "delta not an object", R"({"choices":[{"delta":"x"}]})", Kind::Malformed, "", "" },
        { "finish reason not text", R"({"choices":[{"finish_reason":1}]})", Kind::Malformed, "",
            "" },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const ZoRefCompletionChunk chunk = parseCompletionChunk(row.data);
        EXPECT_EQ(chunk.kind, row.kind);
        EXPECT_EQ(chunk.text, row.text);
        EXPECT_EQ(chunk.finishReason, row.finish);
    }
    EXPECT_EQ(parseCompletionChunk(R"({"error":{"message":"model not found"}})").error,
        "model not found");
}

TEST(ConversationStore, BoundedInTurnsBytesAndConversations)
{
    ZoRefConversationStore turns(2, 1000, 10);
    for (const char* q : { "q1", "q2", "q3" })
        turns.append("s", { q, "a" });
    const auto kept = turns.history("s");
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].question, "q2");
    EXPECT_EQ(kept[1].question, "q3");

    ZoRefConversationStore bytes(10, 10, 10);
    bytes.append("s", { "1234", "5678" }); // 8 bytes
    bytes.append("s", { "ab", "c" }); // 11 in all: the oldest goes
    ASSERT_EQ(bytes.history("s").size(), 1u);
    EXPECT_EQ(bytes.history("s")[0].question, "ab");
    bytes.append("s", { "far too long", "for the bound" });
    EXPECT_TRUE(bytes.history("s").empty()) << "an exchange above the bound is not kept";

    ZoRefConversationStore sessions(10, 1000, 2);
    sessions.append("a", { "qa", "aa" });
    sessions.append("b", { "qb", "ab" });
    sessions.history("a"); // "a" is now the more recently used
    sessions.append("c", { "qc", "ac" });
    EXPECT_EQ(sessions.sessions(), 2u);
    EXPECT_EQ(sessions.history("a").size(), 1u);
    EXPECT_TRUE(sessions.history("b").empty());
    EXPECT_EQ(sessions.history("c").size(), 1u);

    sessions.append("", { "q", "a" });
    EXPECT_TRUE(sessions.history("").empty()) << "a turn without a conversation id has no history";
}

/// What one turn gave back.
struct Outcome
{
    std::vector<std::string> sections;
    std::optional<std::string> finishReason;
    std::optional<ZoRefUpstreamError> error;
    int events = 0;
};

ZoRefUpstreamConfig configFor(const ScriptedUpstream& server)
{
    ZoRefUpstreamConfig config;
    config.url = server.baseUrl();
    config.model = "unit-model";
    config.apiKey = "sk-unit-test-key";
    config.systemPrompt = "Be brief.";
    config.mergeMs = 0;
    return config;
}

/// Runs one turn on an I/O thread of its own (this one) until it and its connection are done.
/// cancelAfterMs >= 0: the client goes away that long after the start.
Outcome runTurn(const std::shared_ptr<ZoRefUpstream>& upstream, ZoRefTurnRequest request,
    int cancelAfterMs = -1)
{
    boost::asio::io_context io;
    Outcome outcome;
    ZoRefUpstreamTurn::Events events;
    events.section = [&](const std::string& text) {
        outcome.sections.push_back(text);
        ++outcome.events;
    };
    events.finish = [&](const std::string& reason) {
        outcome.finishReason = reason;
        ++outcome.events;
    };
    events.fail = [&](const ZoRefUpstreamError& error) {
        outcome.error = error;
        ++outcome.events;
    };
    auto turn = std::make_shared<ZoRefUpstreamTurn>(
        io.get_executor(), upstream, std::move(request), std::move(events));
    turn->start();
    boost::asio::steady_timer cancel(io);
    if (cancelAfterMs >= 0) {
        cancel.expires_after(std::chrono::milliseconds(cancelAfterMs));
        cancel.async_wait([turn](boost::system::error_code ec) {
            if (!ec)
                turn->cancel();
        });
    }
    io.run_for(std::chrono::seconds(30));
    return outcome;
}

std::shared_ptr<ZoRefUpstream> make(const ZoRefUpstreamConfig& config)
{
    std::string error;
    auto upstream = ZoRefUpstream::create(config, error);
    EXPECT_TRUE(upstream) << error;
    return upstream;
}

QJsonArray messages(const upstreamtest::UpstreamRequest& request)
{
    return request.body.value(QStringLiteral("messages")).toArray();
}

TEST(UpstreamTurn, RequestCarriesModelPromptHistoryAndKey)
{
    ScriptedUpstream server;
    auto upstream = make(configFor(server));
    server.expect(UpstreamScript::answer({ "Par", "is." }));
    const Outcome first = runTurn(upstream, { "Capital of France?", "conv-1" });
    EXPECT_EQ(first.sections, (std::vector<std::string> { "Par", "is." }));
    EXPECT_EQ(first.finishReason, "stop");

    server.expect(UpstreamScript::refusal(500, "{}"));
    const Outcome failed = runTurn(upstream, { "And Italy?", "conv-1" });
    ASSERT_TRUE(failed.error);
    EXPECT_EQ(failed.error->code(), 50202);

    server.expect(UpstreamScript::answer({ "Rome." }));
    runTurn(upstream, { "And Italy, again?", "conv-1" });

    ASSERT_TRUE(server.waitForRequests(3));
    const auto requests = server.requests();
    const auto& third = requests[2];
    EXPECT_EQ(third.method, "POST");
    EXPECT_EQ(third.target, "/v1/chat/completions");
    EXPECT_EQ(third.headers.at("authorization"), "Bearer sk-unit-test-key");
    EXPECT_EQ(third.headers.at("content-type"), "application/json");
    EXPECT_EQ(third.body.value(QStringLiteral("model")).toString(), QStringLiteral("unit-model"));
    EXPECT_TRUE(third.body.value(QStringLiteral("stream")).toBool());
    // The failed turn left no trace in the conversation.
    const QJsonArray expected {
        QJsonObject { { QStringLiteral("role"), QStringLiteral("system") },
            { QStringLiteral("content"), QStringLiteral("Be brief.") } },
        QJsonObject { { QStringLiteral("role"), QStringLiteral("user") },
            { QStringLiteral("content"), QStringLiteral("Capital of France?") } },
        QJsonObject { { QStringLiteral("role"), QStringLiteral("assistant") },
            { QStringLiteral("content"), QStringLiteral("Paris.") } },
        QJsonObject { { QStringLiteral("role"), QStringLiteral("user") },
            { QStringLiteral("content"), QStringLiteral("And Italy, again?") } },
    };
    EXPECT_EQ(messages(third), expected);

    // Another conversation, and a turn without one, start from nothing.
    server.expect(UpstreamScript::answer({ "x" }));
    runTurn(upstream, { "Fresh?", "conv-2" });
    server.expect(UpstreamScript::answer({ "y" }));
    runTurn(upstream, { "No id?", "" });
    ASSERT_TRUE(server.waitForRequests(5));
    EXPECT_EQ(messages(server.requests()[3]).size(), 2);
    EXPECT_EQ(messages(server.requests()[4]).size(), 2);
}

TEST(UpstreamTurn, WithoutModelPromptOrKeyNoneIsSent)
{
    ScriptedUpstream server;
    ZoRefUpstreamConfig config = configFor(server);
    config.model.clear();
    config.systemPrompt.clear();
    config.apiKey.clear();
    // A name, not an address: it must still reach the loopback server.
    config.url = "http://localhost:" + std::to_string(server.port()) + "/v1";
    server.expect(UpstreamScript::answer({ "fine" }));
    const Outcome outcome = runTurn(make(config), { "Anyone there?", "" });
    EXPECT_EQ(outcome.finishReason, "stop");
    ASSERT_TRUE(server.waitForRequests(1));
    const auto request = server.requests()[0];
    EXPECT_FALSE(request.body.contains(QStringLiteral("model")));
    EXPECT_EQ(messages(request),
        (QJsonArray { QJsonObject { { QStringLiteral("role"), QStringLiteral("user") },
            { QStringLiteral("content"), QStringLiteral("Anyone there?") } } }));
    EXPECT_EQ(request.headers.count("authorization"), 0u);
}

TEST(UpstreamTurn, ChunksWithinTheMergeWindowShareASection)
{
    ScriptedUpstream server;
    ZoRefUpstreamConfig config = configFor(server);
    config.mergeMs = 0;
    auto each = make(config);
    server.expect(UpstreamScript::answer({ "a", "b", "c" }));
    EXPECT_EQ(runTurn(each, { "q", "" }).sections, (std::vector<std::string> { "a", "b", "c" }));

    // A wide window: the end of the answer sends what has gathered at once.
    config.mergeMs = 10000;
    auto merged = make(config);
    server.expect(UpstreamScript::answer({ "a", "b", "c" }));
    const Outcome outcome = runTurn(merged, { "q", "" });
    EXPECT_EQ(outcome.sections, (std::vector<std::string> { "abc" }));
    EXPECT_EQ(outcome.finishReason, "stop");

    // Text that came before a fault is still handed over, then the error.
    UpstreamScript cut;
    cut.then(UpstreamStep::Text, "par").then(UpstreamStep::Text, "tial").then(UpstreamStep::Cut);
    server.expect(cut);
    const Outcome broken = runTurn(merged, { "q", "" });
    EXPECT_EQ(broken.sections, (std::vector<std::string> { "partial" }));
    ASSERT_TRUE(broken.error);
    EXPECT_EQ(broken.error->code(), 50203);
}

TEST(UpstreamTurn, CancelClosesTheUpstreamConnectionAndSaysNothingMore)
{
    ScriptedUpstream server;
    std::vector<std::string> log;
    ZoRefUpstreamConfig config = configFor(server);
    config.log = [&log](const std::string& line) {
        log.push_back(line);
    };
    auto upstream = make(config);
    UpstreamScript stall;
    stall.then(UpstreamStep::Text, "thinking").then(UpstreamStep::Stall);
    server.expect(stall);
    const Outcome outcome = runTurn(upstream, { "long question", "conv" }, 500);
    EXPECT_TRUE(server.waitForPeerClosed(1));
    EXPECT_EQ(outcome.sections, (std::vector<std::string> { "thinking" }));
    EXPECT_FALSE(outcome.finishReason);
    EXPECT_FALSE(outcome.error);
    EXPECT_EQ(upstream->counters().cancelled, 1u);
    EXPECT_TRUE(upstream->conversations().history("conv").empty());
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("client went away"), std::string::npos);

    // A silent upstream is a time-out, and the service closes it too.
    upstream->setTimeoutMs(300);
    UpstreamScript silent;
    silent.then(UpstreamStep::Stall);
    server.expect(silent);
    const Outcome timedOut = runTurn(upstream, { "anyone?", "" });
    ASSERT_TRUE(timedOut.error);
    EXPECT_EQ(timedOut.error->code(), 50401);
    EXPECT_EQ(timedOut.error->httpStatus(), 504);
    EXPECT_TRUE(server.waitForPeerClosed(2));
}

TEST(UpstreamTurn, HttpsChecksTheCertificate)
{
    ScriptedUpstream trusted(
        { ZOAI_TEST_CERT_DIR "/server.pem", ZOAI_TEST_CERT_DIR "/server.key" });
    ScriptedUpstream untrusted(
        { ZOAI_TEST_CERT_DIR "-untrusted/server.pem", ZOAI_TEST_CERT_DIR "-untrusted/server.key" });

    ZoRefUpstreamConfig config = configFor(trusted);
    config.caFile = ZOAI_TEST_CERT_DIR "/ca.pem";
    trusted.expect(UpstreamScript::answer({ "secure" }));
    const Outcome ok = runTurn(make(config), { "over TLS?", "" });
    EXPECT_EQ(ok.sections, (std::vector<std::string> { "secure" }));
    EXPECT_EQ(ok.finishReason, "stop");

    // By name too: the certificate names localhost.
    config.url = "https://localhost:" + std::to_string(trusted.port()) + "/v1";
    trusted.expect(UpstreamScript::answer({ "by name" }));
    EXPECT_EQ(runTurn(make(config), { "q", "" }).finishReason, "stop");

    struct Row
    {
        const char* name;
        std::string url;
        std::string caFile;
    };
    const Row refused[] = {
        { "test CA not trusted", trusted.baseUrl(), "" },
        { "certificate of another CA", untrusted.baseUrl(), ZOAI_TEST_CERT_DIR "/ca.pem" },
    };
    for (const Row& row : refused) {
        SCOPED_TRACE(row.name);
        ZoRefUpstreamConfig bad = configFor(trusted);
        bad.url = row.url;
        bad.caFile = row.caFile;
        const Outcome outcome = runTurn(make(bad), { "q", "" });
        ASSERT_TRUE(outcome.error);
        EXPECT_EQ(outcome.error->code(), 50206);
        EXPECT_TRUE(outcome.sections.empty());
    }
    EXPECT_EQ(trusted.requests().size(), 2u) << "no request went out over a refused handshake";
    EXPECT_TRUE(untrusted.requests().empty());
}

/// The chat API with a model behind it, asked directly with QNetworkAccessManager: the shapes
/// of the answer that the end-to-end tests see only through the client.
class UpstreamHttpAnswer : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ZoRefServiceConfig config;
        config.certFile = ZOAI_TEST_CERT_DIR "/server.pem";
        config.keyFile = ZOAI_TEST_CERT_DIR "/server.key";
        config.upstream = configFor(model);
        server = std::make_unique<ZoRefServer>(config);
        std::string error;
        ASSERT_TRUE(server->start(error)) << error;
    }

    struct Reply
    {
        int status = 0;
        QByteArray contentType;
        QByteArray body;
        bool finished = false;
    };

    /// Posts plain JSON data to the chat API; the reply is filled in as it finishes.
    std::shared_ptr<Reply> post(const QJsonObject& data)
    {
        QNetworkRequest request(QUrl(QString::fromStdString(server->baseUrl() + "/api/v1/chat")));
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
        QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
        ssl.setCaCertificates(
            QSslCertificate::fromPath(QStringLiteral(ZOAI_TEST_CERT_DIR "/ca.pem")));
        request.setSslConfiguration(ssl);
        QNetworkReply* reply = nam.post(request, QJsonDocument(data).toJson());
        auto out = std::make_shared<Reply>();
        QObject::connect(reply, &QNetworkReply::finished, reply, [reply, out] {
            out->status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            out->contentType = reply->header(QNetworkRequest::ContentTypeHeader).toByteArray();
            out->body = reply->readAll();
            out->finished = true;
            reply->deleteLater();
        });
        return out;
    }
    Reply ask(const QJsonObject& data)
    {
        auto reply = post(data);
        EXPECT_TRUE(zoai::test::waitFor([&] { return reply->finished; }, 30000));
        return *reply;
    }

    /// The lines of a body that are not empty, line ends dropped.
    static std::vector<QByteArray> lines(const QByteArray& body)
    {
        std::vector<QByteArray> out;
        for (const QByteArray& line : body.split('\n'))
            if (!line.trimmed().isEmpty())
                out.push_back(line.trimmed());
        return out;
    }

    ScriptedUpstream model;
    std::unique_ptr<ZoRefServer> server;
    QNetworkAccessManager nam;
};

TEST_F(UpstreamHttpAnswer, HeartbeatsWhileTheModelThinks)
{
    model.expect(UpstreamScript::answer({ "slow answer" }, 700));
    const Reply reply = ask({ { QStringLiteral("question"), QStringLiteral("q") },
        { QStringLiteral("heartbeat_ms"), 200 } });
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.contentType, "text/event-stream");
    const auto all = lines(reply.body);
    ASSERT_GE(all.size(), 5u) << reply.body.constData();
    // Pairs of "event:heartbeat" and its data line, then the one unit of the whole answer.
    for (std::size_t i = 0; i + 1 < all.size(); i += 2) {
        EXPECT_EQ(all[i], "event:heartbeat");
        EXPECT_TRUE(all[i + 1].startsWith("data:{\"request_id\""));
    }
    EXPECT_EQ(all.size() % 2, 1u);
    const QJsonObject unit = QJsonDocument::fromJson(all.back()).object();
    EXPECT_EQ(
        unit.value(QStringLiteral("data")).toObject().value(QStringLiteral("content")).toString(),
        QStringLiteral("slow answer"));
    EXPECT_EQ(unit.value(QStringLiteral("data"))
                  .toObject()
                  .value(QStringLiteral("finish_reason"))
                  .toString(),
        QStringLiteral("stop"));
}

TEST_F(UpstreamHttpAnswer, FaultsBeforeAndAfterTheHeadWentOut)
{
    struct Row
    {
        const char* name;
        UpstreamScript script;
        bool stream;
        int status;
        int code;
        std::size_t lines; ///< lines of the body, the error last
    };
    UpstreamScript cut;
    cut.then(UpstreamStep::Text, "half").then(UpstreamStep::Cut, {}, 50);
    UpstreamScript silent;
    silent.then(UpstreamStep::Stall);
    const Row rows[] = {
        { "refused before any text", UpstreamScript::refusal(429, "{}"), true, 502, 50202, 1 },
        { "cut mid-stream", cut, true, 200, 50203, 2 },
        { "silent, one JSON answer", silent, false, 504, 50401, 1 },
    };
    server->upstream()->setTimeoutMs(500);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        model.expect(row.script);
        const Reply reply = ask({ { QStringLiteral("question"), QStringLiteral("q") },
            { QStringLiteral("stream"), row.stream } });
        EXPECT_EQ(reply.status, row.status);
        const auto all = lines(reply.body);
        ASSERT_EQ(all.size(), row.lines) << reply.body.constData();
        QByteArray last = all.back();
        if (last.startsWith("data:"))
            last = last.mid(5);
        EXPECT_EQ(
            QJsonDocument::fromJson(last).object().value(QStringLiteral("code")).toInt(), row.code);
    }
}

TEST_F(UpstreamHttpAnswer, StoppingTheServiceClosesTheUpstreamRequest)
{
    UpstreamScript stall;
    stall.then(UpstreamStep::Text, "thinking").then(UpstreamStep::Stall);
    model.expect(stall);
    auto reply = post({ { QStringLiteral("question"), QStringLiteral("q") },
        { QStringLiteral("stream"), true } });
    ASSERT_TRUE(zoai::test::waitFor([&] { return !model.requests().empty(); }, 20000));
    zoai::test::spin(100);
    server->stop();
    EXPECT_TRUE(zoai::test::waitFor([&] { return model.peerClosed() == 1; }, 20000));
    EXPECT_TRUE(zoai::test::waitFor([&] { return reply->finished; }, 20000));
}

TEST(UpstreamSettings, RefusedAtStartWithoutRepeatingSecrets)
{
    struct Row
    {
        const char* name;
        ZoRefUpstreamConfig config;
    };
    ZoRefUpstreamConfig lan;
    lan.url = "http://192.0.2.7:8080/v1?token=query-secret";
    lan.apiKey = "sk-start-secret";
    ZoRefUpstreamConfig badKey;
    badKey.url = "http://127.0.0.1:1/v1";
    badKey.apiKey = "sk-start-secret\r\nX-Injected: 1";
    ZoRefUpstreamConfig badCa;
    badCa.url = "https://models.example.com/v1";
    badCa.caFile = "/nonexistent/ca.pem";
    badCa.apiKey = "sk-start-secret";
    const Row rows[] = { { "plain http off loopback", lan }, { "key with a line break", badKey },
        { "missing CA file", badCa } };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string error;
        EXPECT_FALSE(ZoRefUpstream::create(row.config, error));
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(error.find("sk-start-secret"), std::string::npos) << error;
        EXPECT_EQ(error.find("query-secret"), std::string::npos) << error;
    }
}

TEST(UpstreamSettings, ExecutableFlags)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString keyFile = dir.filePath(QStringLiteral("key"));
    {
        QFile file(keyFile);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("sk-exe-secret-0123\n");
    }
    const QString certDir = QStringLiteral(ZOAI_TEST_CERT_DIR);
    auto run = [&](const QStringList& extra) {
        QProcess process;
        process.setProgram(QStringLiteral(ZOAI_REFSERVICE_BIN));
        process.setArguments(
            QStringList { QStringLiteral("--cert"), certDir + QStringLiteral("/server.pem"),
                QStringLiteral("--key"), certDir + QStringLiteral("/server.key") }
            + extra);
        process.start();
        EXPECT_TRUE(process.waitForFinished(20000));
        return std::make_pair(process.exitCode(), process.readAllStandardError());
    };
    struct Row
    {
        const char* name;
        QStringList args;
        int exitCode;
        const char* says;
    };
    const Row rows[] = {
        { "plain http off loopback",
            { QStringLiteral("--upstream"), QStringLiteral("http://192.0.2.7:8080/v1"),
                QStringLiteral("--api-key-file"), keyFile },
            1, "loopback" },
        { "missing key file",
            { QStringLiteral("--upstream"), QStringLiteral("http://127.0.0.1:9/v1"),
                QStringLiteral("--api-key-file"), QStringLiteral("/no/file") },
            2, "--api-key-file" },
        { "missing prompt file",
            { QStringLiteral("--upstream"), QStringLiteral("http://127.0.0.1:9/v1"),
                QStringLiteral("--system-prompt-file"), QStringLiteral("/no/file") },
            2, "--system-prompt-file" },
        { "time-out not a number",
            { QStringLiteral("--upstream"), QStringLiteral("http://127.0.0.1:9/v1"),
                QStringLiteral("--upstream-timeout-ms"), QStringLiteral("soon") },
            2, "--upstream-timeout-ms" },
        { "empty URL", { QStringLiteral("--upstream"), QStringLiteral("") }, 2, "--upstream" },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto [code, err] = run(row.args);
        EXPECT_EQ(code, row.exitCode) << err.constData();
        EXPECT_TRUE(err.contains(row.says)) << err.constData();
        EXPECT_FALSE(err.contains("sk-exe-secret")) << err.constData();
    }
}

} // namespace
