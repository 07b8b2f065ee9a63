// Answers of the service as the engine receives them: one or more messages (a header map and a
// JSON body) for requests in flight, then a user-denied error whose detail is the input itself.
//
// Input: messages separated by a line "--". Each message is header lines "name=value" up to the
// first empty line, then the body (the rest of the message, as bytes). The requests "r1" (long
// connection, entered through request()), "r2" (HTTP) and "r3" (long connection, entered into the
// registry directly) are in flight when the messages arrive.
//
// Checked for each request: no result after the final one; sections are handed over in strictly
// increasing index order, never more than one per message; every request ends with exactly one
// final result once the denial has emptied the registry.
#include "common/zoairequestinfo.h"
#include "engine/zoaichatclientimpl.h"
#include "host/cloudnotify/errorinfo.h"
#include "host/cloudnotify/messageitem.h"
#include "host/zocoreapplication.h"
#include "host/zohostprofile.h"
#include "tests/support/fakepushagent.h"
#include "tests/support/faketransports.h"

#include <QtCore/QByteArray>
#include <QtCore/QJsonObject>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QtGlobal>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

// Qt's own warnings about odd input (QSettings on an empty key, and the like) only slow the run
// down; critical and fatal messages still reach stderr.
void quietQtMessages(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    if (type == QtCriticalMsg || type == QtFatalMsg)
        std::fprintf(stderr, "%s\n", qUtf8Printable(message));
    if (type == QtFatalMsg)
        std::abort();
}

constexpr int kRequests = 3;
const std::array<const char*, kRequests> kIds { "r1", "r2", "r3" };

struct Tally
{
    int calls = 0;
    int finals = 0;
    int messages = 0; ///< messages addressed to this request
    qint64 lastIndex = 0; ///< index of the last section handed over, 0 before the first
};

[[noreturn]] void fail(const char* what, const char* id)
{
    std::fprintf(stderr, "fuzz_agent_message: %s (request %s)\n", what, id);
    std::abort();
}

std::vector<ai_notify::protocol::MessageItem> splitMessages(const QByteArray& input)
{
    std::vector<ai_notify::protocol::MessageItem> messages;
    const QList<QByteArray> parts = input.split('\n');
    ai_notify::protocol::MessageItem current;
    bool inHeader = true;
    bool bodyStarted = false;
    auto flush = [&] {
        messages.push_back(std::move(current));
        current = {};
        inHeader = true;
        bodyStarted = false;
    };
    for (const QByteArray& line : parts) {
        if (line == "--") {
            flush();
            continue;
        }
        if (inHeader) {
            if (line.isEmpty()) {
                inHeader = false;
                continue;
            }
            const int eq = line.indexOf('=');
            const QByteArray name = eq < 0 ? line : line.left(eq);
            const QByteArray value = eq < 0 ? QByteArray() : line.mid(eq + 1);
            current.header[name.toStdString()] = value.toStdString();
            continue;
        }
        if (bodyStarted)
            current.body += '\n';
        current.body += line;
        bodyStarted = true;
    }
    flush();
    return messages;
}

ZoAiChatClientImpl* g_engine = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    (void)argc;
    (void)argv;
    // An empty in-memory host profile: nothing from the user's machine, and no log output (the
    // engine logs every body it sees, which would only slow the fuzzer down).
    qputenv("ZOAI_HOST_PROFILE", QByteArray());
    ZoHostProfile::instance().clear();
    qInstallMessageHandler(quietQtMessages);
    static int appArgc = 1;
    static char appName[] = "fuzz_agent_message";
    static char* appArgv[] = { appName, nullptr };
    static ZoCoreApplication app(appArgc, appArgv);
    // ZOAI_FUZZ_LOG=1 keeps the engine's log on stderr, to follow what a found input does.
    if (qEnvironmentVariableIntValue("ZOAI_FUZZ_LOG") == 0)
        ZoHostProfile::instance().setValue(QStringLiteral("log/level"), QStringLiteral("off"));
    // One engine for the whole run, as in the product; each input starts with an empty registry.
    // Its agent is not connected: requests stop at the send buffer.
    static FakePushAgent agent;
    static ZoAiChatClientImpl engine(nullptr, fakeTransports(&agent));
    g_engine = &engine;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ZoAiChatClientImpl& engine = *g_engine;
    const QByteArray input
        = QByteArray::fromRawData(reinterpret_cast<const char*>(data), static_cast<int>(size));
    const std::vector<ai_notify::protocol::MessageItem> messages = splitMessages(input);
    if (messages.size() > 16)
        return 0; // more messages add no new paths, only time

    auto tallies = std::make_shared<std::array<Tally, kRequests>>();
    auto callbackFor = [&engine, tallies](int which) {
        return [&engine, tallies, which](QJsonValue, bool finished) {
            Tally& t = (*tallies)[which];
            const char* id = kIds[which];
            if (t.finals > 0)
                fail("result after the final one", id);
            ++t.calls;
            if (finished)
                ++t.finals;
            // While a section is handed over its record is still registered and has moved past
            // the section's index; a denial takes the records out of the registry first.
            if (const ZoAiChat::StreamInfo* record = engine.findRequest(QString::fromLatin1(id))) {
                const qint64 index = qint64(record->nextIndex) - 1;
                if (index <= t.lastIndex)
                    fail("section index handed over twice or out of order", id);
                t.lastIndex = index;
            }
            return false;
        };
    };

    // r1 goes the whole way through the request entry and stops at the send buffer.
    engine.request("fuzz", "chat",
        QJsonObject { { QStringLiteral("request_id"), QStringLiteral("r1") },
            { QStringLiteral("timeout_ms"), 600000 } },
        QJsonObject { { QStringLiteral("question"), QStringLiteral("q") } }, callbackFor(0));
    ZoAiChat::RequestInfo http;
    http.requestId = QStringLiteral("r2");
    http.action = QStringLiteral("chat");
    http.useHttp = true;
    http.apiPath = QStringLiteral("/v1/chat");
    http.apiMethod = QStringLiteral("post");
    engine.registerRequest(http, callbackFor(1), 600000);
    ZoAiChat::RequestInfo direct;
    direct.requestId = QStringLiteral("r3");
    direct.action = QStringLiteral("chat");
    direct.header["component"] = "writer";
    engine.registerRequest(direct, callbackFor(2), 600000);
    for (int i = 0; i < kRequests; ++i) {
        if (!engine.findRequest(QString::fromLatin1(kIds[std::size_t(i)])))
            fail("request not registered", kIds[std::size_t(i)]);
    }

    for (const ai_notify::protocol::MessageItem& message : messages) {
        const auto rid = message.header.find("request_id");
        for (int i = 0; i < kRequests; ++i) {
            if (rid != message.header.end() && rid->second == kIds[std::size_t(i)])
                ++(*tallies)[std::size_t(i)].messages;
        }
        engine.onAgentMessage(message);
        // A zero wait restarts a request's timer with 0 ms: let such time-outs fire.
        QCoreApplication::processEvents();
    }

    ai_notify::protocol::ErrorInfo denied;
    denied.type = ai_notify::protocol::ErrorInfo::UserDenied;
    denied.code = 403;
    denied.detail = QString::fromUtf8(input);
    engine.onError(denied);
    QCoreApplication::processEvents();

    if (!engine.requestIds().isEmpty())
        fail("registry not empty after the denial", "any");
    for (int i = 0; i < kRequests; ++i) {
        const Tally& t = (*tallies)[std::size_t(i)];
        if (t.finals != 1) {
            std::fprintf(
                stderr, "fuzz_agent_message: %d final results, %d results\n", t.finals, t.calls);
            fail("not exactly one final result", kIds[std::size_t(i)]);
        }
        // Each message adds at most one section; a time-out or the denial adds the final one.
        if (t.calls > t.messages + 1)
            fail("more results than messages", kIds[std::size_t(i)]);
    }

    // Nothing is left behind for the next input: r1's envelope leaves the send buffer when r1 is
    // registered again, and as nothing is ever sent, no snapshot is kept for a late answer.
    return 0;
}
