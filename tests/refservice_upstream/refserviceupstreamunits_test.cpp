// The upstream side of the reference service on its own: the URL rules, the event-stream and
// chunk readers, the conversation bounds, and single turns against a scripted model server over
// loopback (plain and TLS), without the client library.
#include "scriptedupstream.h"
#include "support/eventloop.h"
#include "zorefcompletionchunk.h"
#include "zorefconversationstore.h"
#include "zorefsecretredactor.h"
#include "zorefserver.h"
#include "zorefssereader.h"
#include "zoreftextjoiner.h"
#include "zorefupstream.h"
#include "zorefupstreamrefusal.h"
#include "zorefupstreamtarget.h"
#include "zorefupstreamturn.h"

#include <QtCore/QDateTime>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QSslCertificate>
#include <QtNetwork/QSslConfiguration>
#include <arpa/inet.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <optional>
#include <random>
#include <sys/socket.h>
#include <unistd.h>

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

/// An event as type and data; a plain message has no type.
using Event = std::pair<std::string, std::string>;

std::vector<Event> readAll(ZoRefSseReader& reader, const std::string& stream,
    const std::vector<std::size_t>& cuts, ZoRefSseReader::Result* last = nullptr)
{
    std::vector<Event> events;
    const auto handler = [&](const ZoRefSseEvent& event) {
        events.emplace_back(event.type, event.data);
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
    const std::string stream = "\xEF\xBB\xBF: a byte-order mark, then a keep-alive comment\n"
                               "data: {\"a\":1}\n\n"
                               "event: message\r\nid: 7\r\ndata:{\"b\":2}\r\n\r\n"
                               "data: first\ndata: second\n\n"
                               "data\n\n"
                               "retry: 100\rdata: cr only\r\r"
                               "event: error\ndata: {\"message\":\"busy\"}\n\n"
                               "error: {\"message\":\"old llama.cpp\"}\n\n"
                               "event: error\n\n"
                               "event: ping\n\n"
                               "data: [DONE]\n\n";
    const std::vector<Event> expected
        = { { "", "{\"a\":1}" }, { "message", "{\"b\":2}" }, { "", "first\nsecond" }, { "", "" },
              { "", "cr only" }, { "error", "{\"message\":\"busy\"}" },
              { "error", "{\"message\":\"old llama.cpp\"}" }, { "error", "" }, { "", "[DONE]" } };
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
    // Every byte on its own, which splits each CRLF and the byte-order mark.
    std::vector<std::size_t> everyByte;
    for (std::size_t i = 1; i < stream.size(); ++i)
        everyByte.push_back(i);
    ZoRefSseReader bytewise;
    EXPECT_EQ(readAll(bytewise, stream, everyByte), expected);
}

TEST(SseReader, OnlyAByteOrderMarkAtTheStartIsSkipped)
{
    struct Row
    {
        const char* name;
        std::string stream;
        std::vector<Event> expected;
    };
    const Row rows[] = {
        { "mark before the first event",
            "\xEF\xBB\xBF"
            "data: x\n\n",
            { { "", "x" } } },
        { "no mark", "data: x\n\n", { { "", "x" } } },
        // The start of a mark that is none is the start of the first line: an unknown field.
        { "two bytes of a mark, then text",
            "\xEF\xBB"
            "data: x\n\ndata: y\n\n",
            { { "", "y" } } },
        { "a mark later is text",
            "data: x\n\n\xEF\xBB\xBF"
            "data: y\n\n",
            { { "", "x" } } },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ZoRefSseReader reader;
        EXPECT_EQ(readAll(reader, row.stream, {}), row.expected);
        std::vector<std::size_t> everyByte;
        for (std::size_t i = 1; i < row.stream.size(); ++i)
            everyByte.push_back(i);
        ZoRefSseReader bytewise;
        EXPECT_EQ(readAll(bytewise, row.stream, everyByte), row.expected);
    }
}

TEST(SseReader, EndOfStreamStopAndLimits)
{
    std::vector<std::string> events;
    const auto take = [&](const ZoRefSseEvent& event) {
        events.push_back(event.data);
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
                  [&](const ZoRefSseEvent&) {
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
        const char* reasoning;
        bool errorEvent;
    };
    const Row rows[] = {
        { "text", R"({"choices":[{"index":0,"delta":{"content":"Hi"},"finish_reason":null}]})",
            Kind::Delta, "Hi", "", "", false },
        { "role only", R"({"choices":[{"delta":{"role":"assistant"}}]})", Kind::Delta, "", "", "",
            false },
        { "null content", R"({"choices":[{"delta":{"content":null}}]})", Kind::Delta, "", "", "",
            false },
        { "text and finish together",
            R"({"choices":[{"delta":{"content":"."},"finish_reason":"length"}]})", Kind::Delta, ".",
            "length", "", false },
        { "finish without delta", R"({"choices":[{"finish_reason":"stop"}]})", Kind::Delta, "",
            "stop", "", false },
        { "usage report", R"({"choices":[],"usage":{"total_tokens":9}})", Kind::Delta, "", "", "",
            false },
        { "done", " [DONE] ", Kind::Done, "", "", "", false },
        { "reasoning_content (llama.cpp, vLLM, DeepSeek)",
            R"({"choices":[{"delta":{"content":null,"reasoning_content":"Let me think"}}]})",
            Kind::Delta, "", "", "Let me think", false },
        { "reasoning (OpenRouter, Ollama)",
            R"({"choices":[{"delta":{"content":"","reasoning":"Hmm"}}]})", Kind::Delta, "", "",
            "Hmm", false },
        { "both names with the same text count once",
            R"({"choices":[{"delta":{"reasoning_content":"once","reasoning":"once"}}]})",
            Kind::Delta, "", "", "once", false },
        { "reasoning of another type is nobody's text",
            R"({"choices":[{"delta":{"content":"a","reasoning":{"x":1}}}]})", Kind::Delta, "a", "",
            "", false },
        { "content as an array of parts (Mistral)",
            R"({"choices":[{"delta":{"content":[{"type":"text","text":"Bon"},{"type":"reference","reference_ids":[1]},{"type":"text","text":"jour"}]}}]})",
            Kind::Delta, "Bonjour", "", "", false },
        { "thinking parts (Mistral's reasoning models)",
            R"({"choices":[{"delta":{"content":[{"type":"thinking","thinking":[{"type":"text","text":"First, "}]},{"type":"text","text":"Yes"}]}}]})",
            Kind::Delta, "Yes", "", "First, ", false },
        { "error object", R"({"error":{"message":"model not found","type":"invalid"}})",
            Kind::Error, "", "", "", false },
        { "error as vLLM sends it", R"({"object":"error","message":"busy","code":503})",
            Kind::Error, "", "", "", false },
        { "finish reason error (OpenRouter)",
            R"({"choices":[{"delta":{"content":""},"finish_reason":"error"}]})", Kind::Error, "",
            "", "", false },
        { "an error event with an error object", R"({"error":{"message":"slot unavailable"}})",
            Kind::Error, "", "", "", true },
        { "an error event with text", "Internal Server Error", Kind::Error, "", "", "", true },
        { "an error event whose data ends with [DONE]", "{\"message\":\"x\"}\n[DONE]", Kind::Error,
            "", "", "", true },
        { "an error event without data", "", Kind::Error, "", "", "", true },
        { "not json", "{oops", Kind::Malformed, "", "", "", false },
        { "json but no object", "[1,2]", Kind::Malformed, "", "", "", false },
        { "no choices", R"({"id":"x"})", Kind::Malformed, "", "", "", false },
        { "content not text", R"({"choices":[{"delta":{"content":5}}]})", Kind::Malformed, "", "",
            "", false },
        { "delta not an object", R"({"choices":[{"delta":"x"}]})", Kind::Malformed, "", "", "",
            false },
        { "finish reason not text", R"({"choices":[{"finish_reason":1}]})", Kind::Malformed, "", "",
            "", false },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const ZoRefCompletionChunk chunk = parseCompletionChunk(row.data, row.errorEvent);
        EXPECT_EQ(chunk.kind, row.kind);
        EXPECT_EQ(chunk.text, QString::fromUtf8(row.text));
        EXPECT_EQ(chunk.reasoning, QString::fromUtf8(row.reasoning));
        EXPECT_EQ(chunk.finishReason, row.finish);
    }
    EXPECT_EQ(parseCompletionChunk(R"({"error":{"message":"model not found"}})").error,
        "model not found");
    EXPECT_EQ(parseCompletionChunk(R"({"error":{"message":"slot unavailable"}})", true).error,
        "slot unavailable");
}

/// The text pieces of a stream of content chunks, run through the reader as the call does.
std::string joinContent(const std::vector<std::string>& chunkData)
{
    ZoRefTextJoiner joiner;
    std::string text;
    for (const std::string& data : chunkData) {
        const ZoRefCompletionChunk chunk = parseCompletionChunk(data);
        EXPECT_EQ(chunk.kind, ZoRefCompletionChunk::Kind::Delta) << data;
        text += joiner.take(chunk.text);
    }
    return text + joiner.finish();
}

std::string contentChunk(const std::string& jsonString)
{
    return R"({"choices":[{"delta":{"content":")" + jsonString + R"("}}]})";
}

TEST(TextJoiner, CharactersCutBetweenChunksComeOutWhole)
{
    // One-, two-, three- and four-byte characters (and a pair of UTF-16 halves in JSON).
    const std::string text = "a\xC3\xA9\xE4\xBD\xA0\xF0\x9F\x98\x80z"; // a é 你 😀 z
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
        SCOPED_TRACE("raw UTF-8 cut at byte " + std::to_string(cut));
        EXPECT_EQ(
            joinContent({ contentChunk(text.substr(0, cut)), contentChunk(text.substr(cut)) }),
            text);
    }
    // Every byte in a chunk of its own.
    std::vector<std::string> bytewise;
    for (const char c : text)
        bytewise.push_back(contentChunk(std::string(1, c)));
    EXPECT_EQ(joinContent(bytewise), text);

    // The same text as JSON escapes, cut between the halves of the pair.
    const std::vector<std::string> escapes
        = { "a", "\\u00e9", "\\u4f60", "\\ud83d", "\\ude00", "z" };
    for (std::size_t cut = 0; cut <= escapes.size(); ++cut) {
        SCOPED_TRACE("escapes cut before unit " + std::to_string(cut));
        std::string first;
        std::string second;
        for (std::size_t i = 0; i < escapes.size(); ++i)
            (i < cut ? first : second) += escapes[i];
        EXPECT_EQ(joinContent({ contentChunk(first), contentChunk(second) }), text);
    }
}

TEST(TextJoiner, WhatCanNeverCompleteBecomesAReplacementCharacter)
{
    const std::string fffd = "\xEF\xBF\xBD";
    struct Row
    {
        const char* name;
        std::vector<std::string> chunks;
        std::string expected;
    };
    const Row rows[] = {
        { "a cut sequence at the end of the stream", { contentChunk("ok\xE4\xBD") }, "ok" + fffd },
        { "a lead byte followed by text", { contentChunk("\xE4"), contentChunk("x") }, fffd + "x" },
        { "a stray continuation byte",
            { contentChunk("a\x80"
                           "b") },
            "a" + fffd + "b" },
        { "Latin-1 text", { contentChunk("caf\xE9!") }, "caf" + fffd + "!" },
        { "an overlong form", { contentChunk("\xC0\xAF") }, fffd + fffd },
        { "a lone high surrogate at the end", { contentChunk("x\\ud83d") }, "x" + fffd },
        { "a high surrogate followed by text", { contentChunk("\\ud83d"), contentChunk("y") },
            fffd + "y" },
        { "a lone low surrogate", { contentChunk("\\ude00y") }, fffd + "y" },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(joinContent(row.chunks), row.expected);
    }
    // Bytes outside a string stay a fault of the JSON.
    EXPECT_EQ(
        parseCompletionChunk("{\"choices\":[]\xE4}").kind, ZoRefCompletionChunk::Kind::Malformed);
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

std::vector<std::string> questions(const std::vector<ZoRefExchange>& exchanges)
{
    std::vector<std::string> out;
    out.reserve(exchanges.size());
    for (const ZoRefExchange& exchange : exchanges)
        out.push_back(exchange.question);
    return out;
}

TEST(ConversationStore, TheByteBoundDropsOnlyWhatItMustOldestFirst)
{
    ZoRefConversationStore store(16, 20, 10);
    store.append("s", { "q1", "aaaa" }); // 6 bytes
    store.append("s", { "q2", "bbbb" }); // 12
    store.append("s", { "q3", "cccc" }); // 18
    store.append("s", { "q4", "dddd" }); // 24: q1 goes, q2 to q4 stay
    EXPECT_EQ(questions(store.history("s")), (std::vector<std::string> { "q2", "q3", "q4" }));

    // An exchange larger than the bound on its own: everything older goes and the exchange is
    // kept as far as it fits, cut on a character boundary (the é takes two bytes).
    store.append("s", { "long?", "0123456789abcd\xC3\xA9xyz" });
    auto history = store.history("s");
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].question, "long?");
    EXPECT_EQ(history[0].answer, "0123456789abcd");
    // ... and the next exchange goes on from there.
    store.append("s", { "q5", "e" });
    EXPECT_EQ(questions(store.history("s")), (std::vector<std::string> { "q5" }));
    store.append("s", { "q6", "f" });
    EXPECT_EQ(questions(store.history("s")), (std::vector<std::string> { "q5", "q6" }));

    // A question longer than the bound keeps its start and no answer.
    store.append("s", { std::string(30, 'Q'), "answer" });
    history = store.history("s");
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].question, std::string(20, 'Q'));
    EXPECT_EQ(history[0].answer, "");
}

TEST(ConversationStore, TurnsJoinInTheOrderTheyWereAsked)
{
    ZoRefConversationStore store(16, 1000, 10);
    store.append("s", { "q1", "a1" });

    // q2 is still being answered (the user stopped it, but the service cannot know) when q3 is
    // asked: q3 sees only q1, and q2 never joins, not even after q3.
    const ZoRefTurnHistory second = store.begin("s");
    const ZoRefTurnHistory third = store.begin("s");
    EXPECT_EQ(questions(third.exchanges), std::vector<std::string> { "q1" });
    store.record("s", third.ticket, { "q3", "a3" });
    store.record("s", second.ticket, { "q2", "a2" });
    EXPECT_EQ(questions(store.history("s")), (std::vector<std::string> { "q1", "q3" }));

    // A turn that was overtaken before it finished is left out even when it ends first.
    const ZoRefTurnHistory slow = store.begin("s");
    const ZoRefTurnHistory fast = store.begin("s");
    store.record("s", slow.ticket, { "slow", "x" });
    store.record("s", fast.ticket, { "fast", "y" });
    EXPECT_EQ(questions(store.history("s")), (std::vector<std::string> { "q1", "q3", "fast" }));

    // A turn whose model refused the oldest exchanges as too long records without them; one
    // that still failed forgets them.
    const ZoRefTurnHistory shortened = store.begin("s");
    store.record("s", shortened.ticket, { "q4", "a4" }, 2);
    EXPECT_EQ(questions(store.history("s")), (std::vector<std::string> { "fast", "q4" }));
    const ZoRefTurnHistory refused = store.begin("s");
    store.forget("s", refused.ticket, 1);
    EXPECT_EQ(questions(store.history("s")), std::vector<std::string> { "q4" });
    // Conversations do not share tickets.
    const ZoRefTurnHistory other = store.begin("other");
    store.record("s", other.ticket, { "wrong place", "z" });
    EXPECT_EQ(questions(store.history("s")), std::vector<std::string> { "q4" });
}

TEST(SecretRedactor, TheKeyInEveryFormAnUpstreamMayQuote)
{
    const std::string key = "sk-proj/Ab+Cd=ef0123456789";
    const ZoRefSecretRedactor redactor(key);
    const std::string b64 = QByteArray::fromStdString(key).toBase64().toStdString();
    const std::string b64url
        = QByteArray::fromStdString(key)
              .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)
              .toStdString();
    const auto basic = [&](const std::string& user) {
        return QByteArray::fromStdString(user + ":" + key).toBase64().toStdString();
    };
    struct Row
    {
        const char* name;
        std::string text;
    };
    const Row rows[] = {
        { "as it is", "Incorrect API key provided: " + key + "." },
        { "JSON-escaped slash", R"({"message":"key sk-proj\/Ab+Cd=ef0123456789 is wrong"})" },
        { "JSON \\u escapes", R"(key sk-proj\u002fAb\u002bCd\u003Def0123456789 refused)" },
        { "URL-encoded", "GET /v1?key=sk-proj%2FAb%2BCd%3Def0123456789&x=1" },
        { "URL-encoded, lower-case hex, every character",
            "k=%73%6b%2d%70%72%6f%6a%2f%41%62%2b%43%64%3d%65%66%30%31%32%33%34%35%36%37%38%39" },
        { "Base64", "token " + b64 + " expired" },
        { "Base64, URL-safe, no padding", "jwt." + b64url + ".sig" },
        { "inside Basic credentials, offset 0 mod 3", "Basic " + basic("abc") },
        { "inside Basic credentials, offset 1 mod 3", "Basic " + basic("abcd") },
        { "inside Basic credentials, offset 2 mod 3", "Basic " + basic("ab") },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string out = redactor.redact(row.text);
        EXPECT_NE(out.find(ZoRefSecretRedactor::kBlank), std::string::npos) << out;
        // Nothing of the key's characters past its first few is left in any form.
        EXPECT_EQ(out.find("0123456789"), std::string::npos) << out;
        EXPECT_EQ(out.find("ZWYwMTIz"), std::string::npos) << out; // "ef0123" in Base64
        EXPECT_EQ(out.find("MDEyMzQ1"), std::string::npos) << out; // "012345"
        EXPECT_EQ(out.find("wMTIzNDU2"), std::string::npos) << out; // "0123456" shifted
    }
    // Text around the key stays; text without it is left alone.
    EXPECT_EQ(redactor.redact("a " + key + " b"), "a [api key] b");
    EXPECT_EQ(redactor.redact("nothing secret \\ 100% here"), "nothing secret \\ 100% here");
    EXPECT_EQ(ZoRefSecretRedactor("").redact("text"), "text");
}

TEST(UpstreamRefusal, ContextOverflowInTheShapesServersSend)
{
    struct Row
    {
        const char* name;
        int status;
        const char* body;
        bool overflow;
    };
    const Row rows[] = {
        { "llama.cpp", 400,
            R"({"error":{"code":400,"message":"the request exceeds the available context size, try increasing it","type":"exceed_context_size_error","n_prompt_tokens":5000,"n_ctx":4096}})",
            true },
        { "llama.cpp, older", 400,
            R"({"error":{"code":400,"message":"the request exceeds the available context size. try increasing the context size or enable context shift","type":"invalid_request_error"}})",
            true },
        { "OpenAI", 400,
            R"({"error":{"message":"This model's maximum context length is 4097 tokens. However, your messages resulted in 5000 tokens. Please reduce the length of the messages.","type":"invalid_request_error","param":"messages","code":"context_length_exceeded"}})",
            true },
        { "vLLM", 400,
            R"({"object":"error","message":"This model's maximum context length is 4096 tokens. However, you requested 5012 tokens (5012 in the messages, 0 in the completion).","type":"BadRequestError","param":null,"code":400})",
            true },
        { "Mistral", 400,
            R"({"object":"error","message":"Prompt contains 40000 tokens and 0 draft tokens, too large for model with 32768 maximum context length","type":"invalid_request_error","param":null,"code":null})",
            true },
        { "Anthropic", 400,
            R"({"type":"error","error":{"type":"invalid_request_error","message":"prompt is too long: 210000 tokens > 200000 maximum"}})",
            true },
        { "Gemini", 400,
            R"([{"error":{"code":400,"message":"The input token count (1200000) exceeds the maximum number of tokens allowed (1048576).","status":"INVALID_ARGUMENT"}}])",
            true },
        { "only the code says so", 400,
            R"({"error":{"message":"Bad request","code":"context_length_exceeded"}})", true },
        { "an error that is text", 400, R"({"error":"context window exceeded"})", true },
        { "a body that is no JSON", 400, "Error: context length exceeded", true },
        { "413 whatever its body", 413, "<html>Request Entity Too Large</html>", true },
        { "another 400", 400,
            R"({"error":{"message":"model 'x' not found","type":"invalid_request_error"}})",
            false },
        { "the words in another member", 400,
            R"({"error":{"message":"bad","param":"context length"}})", false },
        { "a 500 about the context", 500, R"({"error":{"message":"context size exceeded"}})",
            false },
        { "empty", 400, "", false },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(ZoRefUpstreamRefusal::isContextOverflow(row.status, row.body), row.overflow);
    }
}

TEST(UpstreamRefusal, RetryAfterHeaders)
{
    struct Row
    {
        const char* name;
        const char* ms;
        std::string seconds;
        long long expected; ///< -2: a date about 30 s ahead
    };
    const std::string inThirty
        = QDateTime::currentDateTimeUtc().addSecs(30).toString(Qt::RFC2822Date).toStdString();
    const Row rows[] = {
        { "seconds", "", "7", 7000 },
        { "fractions of a second", "", " 1.5 ", 1500 },
        { "milliseconds win", "250", "7", 250 },
        { "an HTTP date", "", inThirty, -2 },
        { "a date in the past", "", "Wed, 21 Oct 2015 07:28:00 GMT", 0 },
        { "neither", "", "", -1 },
        { "nonsense", "soon", "later", -1 },
        { "negative", "", "-5", -1 },
        { "huge", "", "1e300", 1000000000000LL },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const long long ms = ZoRefUpstreamRefusal::retryAfterMs(row.ms, row.seconds);
        if (row.expected == -2) {
            EXPECT_GT(ms, 25000);
            EXPECT_LE(ms, 30000);
        } else {
            EXPECT_EQ(ms, row.expected);
        }
    }
}

/// What one turn gave back.
struct Outcome
{
    std::vector<std::string> sections; ///< every section's text, in order
    std::vector<ZoRefTextKind> kinds; ///< and its kind
    std::optional<std::string> finishReason;
    std::optional<ZoRefUpstreamError> error;
    int events = 0;

    std::string text(ZoRefTextKind kind) const
    {
        std::string joined;
        for (std::size_t i = 0; i < sections.size(); ++i)
            if (kinds[i] == kind)
                joined += sections[i];
        return joined;
    }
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

/// One turn of runTurns: started startAfterMs after the first; cancelAfterMs >= 0: the client
/// goes away that long after its start.
struct TurnPlan
{
    ZoRefTurnRequest request;
    int startAfterMs = 0;
    int cancelAfterMs = -1;
};

/// Runs turns on an I/O thread of their own (this one) until they and their connections are
/// done.
std::vector<Outcome> runTurns(
    const std::shared_ptr<ZoRefUpstream>& upstream, const std::vector<TurnPlan>& plans)
{
    boost::asio::io_context io;
    std::vector<Outcome> outcomes(plans.size());
    std::vector<std::shared_ptr<ZoRefUpstreamTurn>> turns;
    std::vector<std::unique_ptr<boost::asio::steady_timer>> timers;
    for (std::size_t i = 0; i < plans.size(); ++i) {
        Outcome& outcome = outcomes[i];
        ZoRefUpstreamTurn::Events events;
        events.section = [&outcome](const std::string& text, ZoRefTextKind kind) {
            outcome.sections.push_back(text);
            outcome.kinds.push_back(kind);
            ++outcome.events;
        };
        events.finish = [&outcome](const std::string& reason) {
            outcome.finishReason = reason;
            ++outcome.events;
        };
        events.fail = [&outcome](const ZoRefUpstreamError& error) {
            outcome.error = error;
            ++outcome.events;
        };
        auto turn = std::make_shared<ZoRefUpstreamTurn>(
            io.get_executor(), upstream, plans[i].request, std::move(events));
        turns.push_back(turn);
        auto& start = timers.emplace_back(std::make_unique<boost::asio::steady_timer>(io));
        start->expires_after(std::chrono::milliseconds(plans[i].startAfterMs));
        start->async_wait([turn](boost::system::error_code ec) {
            if (!ec)
                turn->start();
        });
        if (plans[i].cancelAfterMs >= 0) {
            auto& cancel = timers.emplace_back(std::make_unique<boost::asio::steady_timer>(io));
            cancel->expires_after(
                std::chrono::milliseconds(plans[i].startAfterMs + plans[i].cancelAfterMs));
            cancel->async_wait([turn](boost::system::error_code ec) {
                if (!ec)
                    turn->cancel();
            });
        }
    }
    io.run_for(std::chrono::seconds(30));
    return outcomes;
}

Outcome runTurn(const std::shared_ptr<ZoRefUpstream>& upstream, ZoRefTurnRequest request,
    int cancelAfterMs = -1)
{
    return runTurns(upstream, { TurnPlan { std::move(request), 0, cancelAfterMs } }).front();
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

    // Reasoning and answer never share a section: the reasoning goes out when the answer starts.
    UpstreamScript thinking;
    thinking.then(UpstreamStep::Delta, R"({"reasoning_content":"hm"})")
        .then(UpstreamStep::Delta, R"({"reasoning_content":"m"})")
        .then(UpstreamStep::Text, "a")
        .then(UpstreamStep::Text, "b")
        .then(UpstreamStep::Finish, "stop");
    server.expect(thinking);
    const Outcome thought = runTurn(merged, { "q", "" });
    EXPECT_EQ(thought.sections, (std::vector<std::string> { "hmm", "ab" }));
    EXPECT_EQ(thought.kinds,
        (std::vector<ZoRefTextKind> { ZoRefTextKind::Reasoning, ZoRefTextKind::Answer }));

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

    // A client that goes away while a rate-limited turn waits to ask again: no more attempts.
    server.expect(UpstreamScript::refusal(429, "{}", { { "Retry-After", "5" } }));
    const Outcome waiting = runTurn(upstream, { "again?", "conv" }, 300);
    EXPECT_EQ(waiting.events, 0);
    EXPECT_EQ(upstream->counters().cancelled, 2u);
    EXPECT_EQ(server.requests().size(), 2u);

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

/// "data: <a chunk whose content is the JSON string jsonString>", an event as one piece.
std::string contentEvent(const std::string& jsonString)
{
    return "data: " + contentChunk(jsonString) + "\n\n";
}

const std::string kFinishStop
    = "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n";

/// The roles and texts of a request's messages after the system prompt, "user: ..." and
/// "assistant: ...".
std::vector<std::string> transcript(const upstreamtest::UpstreamRequest& request)
{
    std::vector<std::string> lines;
    const QJsonArray sent = messages(request);
    for (const QJsonValue message : sent) {
        const QJsonObject object = message.toObject();
        const QString role = object.value(QStringLiteral("role")).toString();
        if (role != QLatin1String("system"))
            lines.push_back(role.toStdString() + ": "
                + object.value(QStringLiteral("content")).toString().toStdString());
    }
    return lines;
}

TEST(UpstreamTurn, DialectsOfRealServers)
{
    const char* const error = nullptr;
    struct Row
    {
        const char* name;
        UpstreamScript script;
        std::string answer;
        std::string reasoning;
        const char* finish; ///< null: the turn fails with code
        int code;
    };
    UpstreamScript reasoningContent;
    reasoningContent
        .then(UpstreamStep::Delta, R"({"role":"assistant","reasoning_content":"Think"})")
        .then(UpstreamStep::Delta, R"({"reasoning_content":"ing."})")
        .then(UpstreamStep::Text, "Yes.")
        .then(UpstreamStep::Finish, "stop");
    UpstreamScript reasoningName;
    reasoningName.then(UpstreamStep::Delta, R"({"content":"","reasoning":"Hmm."})")
        .then(UpstreamStep::Text, "No.")
        .then(UpstreamStep::Finish, "stop");
    const Row rows[] = {
        { "an error line, then [DONE] (older llama.cpp)",
            UpstreamScript::raw({ contentEvent("Hel"),
                "error: {\"error\":{\"code\":500,\"message\":\"slot unavailable\"}}\n\n",
                "data: [DONE]\n\n" }),
            "Hel", "", error, 50205 },
        { "an error line right before [DONE], no blank line between",
            UpstreamScript::raw({ "error: {\"message\":\"failed\"}\ndata: [DONE]\n\n" }), "", "",
            error, 50205 },
        { "event: error with a data line",
            UpstreamScript::raw({ contentEvent("Hel"),
                "event: error\ndata: {\"error\":{\"message\":\"boom\"}}\n\n", "data: [DONE]\n\n" }),
            "Hel", "", error, 50205 },
        { "event: error with text",
            UpstreamScript::raw({ "event: error\ndata: Internal Error\n\n" }), "", "", error,
            50205 },
        { "vLLM's error object mid-stream",
            UpstreamScript::raw({ contentEvent("a"),
                "data: {\"object\":\"error\",\"message\":\"engine dead\",\"code\":500}\n\n" }),
            "a", "", error, 50205 },
        { "finish reason error (OpenRouter)",
            UpstreamScript::raw({ contentEvent("a"),
                "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"error\"}],"
                "\"error\":{\"message\":\"provider down\"}}\n\n" }),
            "a", "", error, 50205 },
        { "a byte-order mark before the first event",
            UpstreamScript::raw(
                { "\xEF\xBB\xBF" + contentEvent("First"), contentEvent(" word"), kFinishStop }),
            "First word", "", "stop", 0 },
        { "content as an array of parts (Mistral)",
            UpstreamScript::raw(
                { "data: {\"choices\":[{\"delta\":{\"content\":[{\"type\":\"text\","
                  "\"text\":\"Bon\"},{\"type\":\"text\",\"text\":\"jour\"}]}}]}\n\n",
                    kFinishStop }),
            "Bonjour", "", "stop", 0 },
        { "reasoning_content, then the answer", reasoningContent, "Yes.", "Thinking.", "stop", 0 },
        { "reasoning, then the answer", reasoningName, "No.", "Hmm.", "stop", 0 },
        { "UTF-8 cut between chunks",
            UpstreamScript::raw({ contentEvent("caf\xC3"), contentEvent("\xA9 \xF0\x9F"),
                contentEvent("\x98"), contentEvent("\x80!"), kFinishStop }),
            "caf\xC3\xA9 \xF0\x9F\x98\x80!", "", "stop", 0 },
        { "a surrogate pair cut between chunks",
            UpstreamScript::raw(
                { contentEvent("smile \\ud83d"), contentEvent("\\ude00"), kFinishStop }),
            "smile \xF0\x9F\x98\x80", "", "stop", 0 },
        { "a character cut by the end of the stream",
            UpstreamScript::raw({ contentEvent("end\xE4\xBD"), "data: [DONE]\n\n" }),
            "end\xEF\xBF\xBD", "", "stop", 0 },
    };
    ScriptedUpstream server;
    auto upstream = make(configFor(server));
    int conversation = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string id = "dialect-" + std::to_string(++conversation);
        server.expect(row.script);
        const Outcome outcome = runTurn(upstream, { "q", id });
        EXPECT_EQ(outcome.text(ZoRefTextKind::Answer), row.answer);
        EXPECT_EQ(outcome.text(ZoRefTextKind::Reasoning), row.reasoning);
        const auto history = upstream->conversations().history(id);
        if (row.finish) {
            EXPECT_EQ(outcome.finishReason, row.finish);
            EXPECT_FALSE(outcome.error);
            // The answer joins the history as the client saw it; the reasoning does not.
            ASSERT_EQ(history.size(), 1u);
            EXPECT_EQ(history[0].answer, row.answer);
        } else {
            ASSERT_TRUE(outcome.error);
            EXPECT_EQ(outcome.error->code(), row.code);
            EXPECT_FALSE(outcome.finishReason);
            EXPECT_TRUE(history.empty()) << "a failed turn joins no history";
        }
        if (!row.reasoning.empty()) {
            // Reasoning first, in sections of its own, then the answer.
            ASSERT_FALSE(outcome.kinds.empty());
            EXPECT_EQ(outcome.kinds.front(), ZoRefTextKind::Reasoning);
            EXPECT_EQ(outcome.kinds.back(), ZoRefTextKind::Answer);
        }
    }
}

TEST(UpstreamTurn, RateLimitedTurnsAskAgainWithinBounds)
{
    using Headers = std::vector<std::pair<std::string, std::string>>;
    const auto limited = [](int status, Headers headers) {
        return UpstreamScript::refusal(status,
            R"({"error":{"message":"Rate limit reached","type":"requests"}})", std::move(headers));
    };
    const Headers now { { "Retry-After", "0" } };
    struct Row
    {
        const char* name;
        std::vector<UpstreamScript> scripts;
        int timeoutMs;
        std::size_t requests;
        int code; ///< 0: answered
        const char* msg;
    };
    const Row rows[] = {
        { "429 twice, then an answer",
            { limited(429, now), limited(429, now), UpstreamScript::answer({ "ok" }) }, 60000, 3, 0,
            "" },
        { "429 three times",
            { limited(429, { { "retry-after-ms", "20" } }), limited(429, now), limited(429, now) },
            60000, 3, 42901, "upstream rate limited, retry in 1 s" },
        { "503 with Retry-After, then an answer",
            { limited(503, now), UpstreamScript::answer({ "ok" }) }, 60000, 2, 0, "" },
        { "503 without Retry-After is an error status", { limited(503, {}) }, 60000, 1, 50202,
            "upstream answered HTTP 503" },
        { "a wait above the bound", { limited(429, { { "Retry-After", "30" } }) }, 60000, 1, 42901,
            "upstream rate limited, retry in 30 s" },
        { "a wait past the turn's deadline", { limited(429, { { "retry-after-ms", "2500" } }) },
            2000, 1, 42901, "upstream rate limited, retry in 3 s" },
        { "429 without a wait: after a second",
            { limited(429, {}), UpstreamScript::answer({ "ok" }) }, 60000, 2, 0, "" },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedUpstream server;
        std::vector<std::string> log;
        ZoRefUpstreamConfig config = configFor(server);
        config.timeoutMs = row.timeoutMs;
        config.log = [&log](const std::string& line) {
            log.push_back(line);
        };
        for (const UpstreamScript& script : row.scripts)
            server.expect(script);
        const Outcome outcome = runTurn(make(config), { "q", "" });
        EXPECT_EQ(server.requests().size(), row.requests);
        if (row.code == 0) {
            EXPECT_EQ(outcome.finishReason, "stop");
            EXPECT_EQ(outcome.text(ZoRefTextKind::Answer), "ok");
        } else {
            ASSERT_TRUE(outcome.error);
            EXPECT_EQ(outcome.error->code(), row.code);
            EXPECT_EQ(outcome.error->msg(), row.msg);
            EXPECT_EQ(outcome.error->httpStatus(), row.code == 42901 ? 429 : 502);
        }
        const auto retries = std::count_if(log.begin(), log.end(),
            [](const std::string& line) { return line.find("attempt") != std::string::npos; });
        EXPECT_EQ(static_cast<std::size_t>(retries), row.requests - 1);
    }
}

TEST(UpstreamTurn, PromptTooLongForTheModelDropsTheOldestTurnsOnce)
{
    const std::string llamaRefusal
        = R"({"error":{"code":400,"message":"the request exceeds the available context size, try increasing it","type":"exceed_context_size_error"}})";
    ScriptedUpstream server;
    ZoRefUpstreamConfig config = configFor(server);
    config.historyBytes = 100000;
    auto upstream = make(config);
    // Four exchanges of 100 bytes: 108 tokens each at one byte a token; system prompt and
    // question add 22. All of it: 454 tokens.
    const auto seed = [&](const std::string& id) {
        for (const char* q : { "question-1", "question-2", "question-3", "question-4" })
            upstream->conversations().append(id, { q, std::string(90, 'a') });
    };
    seed("long");
    server.setContextLimit(300, 1, llamaRefusal);
    server.expect(UpstreamScript::answer({ "fits now" }));
    const Outcome fits = runTurn(upstream, { "Next?", "long" });
    EXPECT_EQ(fits.finishReason, "stop");
    ASSERT_TRUE(server.waitForRequests(2));
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(transcript(requests[0]).size(), 9u);
    // Half of the history's text is left: the two newest exchanges, in order.
    const std::vector<std::string> retried
        = { "user: question-3", "assistant: " + std::string(90, 'a'), "user: question-4",
              "assistant: " + std::string(90, 'a'), "user: Next?" };
    EXPECT_EQ(transcript(requests[1]), retried);
    EXPECT_EQ(questions(upstream->conversations().history("long")),
        (std::vector<std::string> { "question-3", "question-4", "Next?" }));

    // Still too long with half: the turn fails, and the next one starts from that half.
    seed("longer");
    server.setContextLimit(200, 1, llamaRefusal);
    const Outcome still = runTurn(upstream, { "Next?", "longer" });
    ASSERT_TRUE(still.error);
    EXPECT_EQ(still.error->code(), 41322);
    EXPECT_EQ(still.error->msg(), "conversation too long for the model");
    EXPECT_EQ(still.error->httpStatus(), 413);
    EXPECT_EQ(server.requests().size(), 4u);
    EXPECT_EQ(questions(upstream->conversations().history("longer")),
        (std::vector<std::string> { "question-3", "question-4" }));

    // A question that alone is too long: asked once, and said so.
    server.setContextLimit(20, 1, llamaRefusal);
    const Outcome alone = runTurn(upstream, { std::string(100, 'x'), "" });
    ASSERT_TRUE(alone.error);
    EXPECT_EQ(alone.error->code(), 41321);
    EXPECT_EQ(alone.error->msg(), "question too long for the model");
    EXPECT_EQ(server.requests().size(), 5u);

    // Another 400 is no reason to drop anything.
    server.setContextLimit(0, 1, {});
    server.expect(UpstreamScript::refusal(400, R"({"error":{"message":"unknown model"}})"));
    const Outcome other = runTurn(upstream, { "Next?", "long" });
    ASSERT_TRUE(other.error);
    EXPECT_EQ(other.error->code(), 50202);
    EXPECT_EQ(server.requests().size(), 6u);
    EXPECT_EQ(upstream->conversations().history("long").size(), 3u);
}

TEST(UpstreamTurn, AStoppedOrOvertakenTurnStaysOutOfTheHistory)
{
    ScriptedUpstream server;
    auto upstream = make(configFor(server));
    // The client goes away while the model is still talking: the upstream request closes and
    // the next turn is asked without it.
    UpstreamScript endless;
    endless.then(UpstreamStep::Endless, "more ", 20);
    server.expect(endless);
    const Outcome stopped = runTurn(upstream, { "Tell me a story.", "conv" }, 300);
    EXPECT_FALSE(stopped.finishReason);
    EXPECT_FALSE(stopped.sections.empty());
    EXPECT_TRUE(server.waitForPeerClosed(1));
    server.expect(UpstreamScript::answer({ "Short one." }));
    runTurn(upstream, { "A short one, then.", "conv" });
    ASSERT_TRUE(server.waitForRequests(2));
    EXPECT_EQ(
        transcript(server.requests()[1]), std::vector<std::string> { "user: A short one, then." });

    // A turn whose client only dismissed it (the long connection cannot say so) runs on while
    // the next question is answered, and ends after it: it stays out, so the model never sees
    // the two out of order.
    server.expect(UpstreamScript::answer({ "Slow", " answer" }, 400));
    server.expect(UpstreamScript::answer({ "Quick answer." }));
    const auto both = runTurns(upstream,
        { { { "Slow question", "conv" }, 0, -1 }, { { "Quick question", "conv" }, 300, -1 } });
    EXPECT_EQ(both[0].finishReason, "stop");
    EXPECT_EQ(both[1].finishReason, "stop");
    server.expect(UpstreamScript::answer({ "ok" }));
    runTurn(upstream, { "And now?", "conv" });
    ASSERT_TRUE(server.waitForRequests(5));
    EXPECT_EQ(transcript(server.requests()[4]),
        (std::vector<std::string> { "user: A short one, then.", "assistant: Short one.",
            "user: Quick question", "assistant: Quick answer.", "user: And now?" }));
}

TEST(UpstreamTurn, ConnectTimeOutBoundsTheHandshakeAndARefusalsBody)
{
    // Listens but never accepts: the kernel completes the TCP handshake, nobody the TLS one.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);

    ScriptedUpstream server;
    std::vector<std::string> log;
    ZoRefUpstreamConfig config = configFor(server);
    config.connectTimeoutMs = 300;
    config.log = [&log](const std::string& line) {
        log.push_back(line);
    };
    config.url = "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/v1";
    // Both would take the 10 s default: a run of 5 s shows that the setting bounds them.
    boost::asio::io_context io;
    const auto runFor = [&](const std::shared_ptr<ZoRefUpstream>& upstream) {
        std::optional<ZoRefUpstreamError> failure;
        ZoRefUpstreamTurn::Events events;
        events.section = [](const std::string&, ZoRefTextKind) {
        };
        events.finish = [](const std::string&) {
        };
        events.fail = [&failure](const ZoRefUpstreamError& error) {
            failure = error;
        };
        auto turn = std::make_shared<ZoRefUpstreamTurn>(
            io.get_executor(), upstream, ZoRefTurnRequest { "q", "" }, std::move(events));
        turn->start();
        io.restart();
        io.run_for(std::chrono::seconds(5));
        return failure;
    };
    const auto handshake = runFor(make(config));
    ::close(listener);
    ASSERT_TRUE(handshake);
    EXPECT_EQ(handshake->code(), 50401);
    EXPECT_NE(log.back().find("TLS handshake"), std::string::npos) << log.back();

    config.url = server.baseUrl();
    UpstreamScript bodiless = UpstreamScript::refusal(500, std::string(100, ' '));
    bodiless.errorBodyNeverComes = true;
    server.expect(bodiless);
    const auto refusal = runFor(make(config));
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->code(), 50202);
    EXPECT_EQ(refusal->msg(), "upstream answered HTTP 500");
}

TEST(UpstreamTurn, TheKeyIsBlankedFromTheLogInEveryForm)
{
    const std::string key = "sk-unit/key+with=signs-0123456789";
    const std::string base64 = QByteArray::fromStdString(key).toBase64().toStdString();
    ScriptedUpstream server;
    std::vector<std::string> log;
    ZoRefUpstreamConfig config = configFor(server);
    config.apiKey = key;
    config.log = [&log](const std::string& line) {
        log.push_back(line);
    };
    auto upstream = make(config);
    server.expect(UpstreamScript::refusal(401,
        R"({"error":{"message":"bad key sk-unit\/key+with=signs-0123456789","echo":"sk-unit%2Fkey%2Bwith%3Dsigns-0123456789","auth":")"
            + base64 + "\"}}"));
    EXPECT_TRUE(runTurn(upstream, { "q", "" }).error);
    server.expect(UpstreamScript::raw(
        { "event: error\ndata: {\"message\":\"denied for " + base64 + "\"}\n\n" }));
    EXPECT_TRUE(runTurn(upstream, { "q", "" }).error);
    ASSERT_EQ(log.size(), 2u);
    for (const std::string& line : log) {
        EXPECT_NE(line.find("[api key]"), std::string::npos) << line;
        EXPECT_EQ(line.find("0123456789"), std::string::npos) << line;
        EXPECT_EQ(line.find(base64.substr(8, 16)), std::string::npos) << line;
    }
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
        QByteArray retryAfter;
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
            out->retryAfter = reply->rawHeader("Retry-After");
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
        { "refused before any text", UpstreamScript::refusal(500, "{}"), true, 502, 50202, 1 },
        // The 1 s before the next attempt would end after the turn's deadline.
        { "rate limited", UpstreamScript::refusal(429, "{}"), true, 429, 42901, 1 },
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
        // A client that knows HTTP learns the wait the way it expects to.
        EXPECT_EQ(reply.retryAfter, row.code == 42901 ? QByteArray("1") : QByteArray());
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
        { "connect time-out zero",
            { QStringLiteral("--upstream"), QStringLiteral("http://127.0.0.1:9/v1"),
                QStringLiteral("--upstream-connect-timeout-ms"), QStringLiteral("0") },
            2, "--upstream-connect-timeout-ms" },
        { "retry bound not a number",
            { QStringLiteral("--upstream"), QStringLiteral("http://127.0.0.1:9/v1"),
                QStringLiteral("--upstream-retry-max-ms"), QStringLiteral("-1") },
            2, "--upstream-retry-max-ms" },
        { "history bytes not a number",
            { QStringLiteral("--upstream"), QStringLiteral("http://127.0.0.1:9/v1"),
                QStringLiteral("--history-bytes"), QStringLiteral("lots") },
            2, "--history-bytes" },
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
