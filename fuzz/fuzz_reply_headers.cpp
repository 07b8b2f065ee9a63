// The headers of an HTTP reply as the client reads them: turned into the header map of an answer
// message (httpMessageHeader) and handed with the answer to the engine, which matches, orders
// and completes requests by them.
//
// Input: the first line is the reply's status text, then "Name: value" lines up to the first
// empty line, then the answer body. Two HTTP requests are in flight, "mine" (the one the reply
// belongs to) and "other".
//
// Checked: the request id, status and order of the message are the client's own whatever the
// reply's headers say; the map holds no more names than the reply had, plus those three; the
// answer reaches "mine" at most once and "other" never; after a user-denied error both requests
// have had exactly one final result.
#include "engine/zoaichatclientimpl.h"
#include "host/cloudnotify/errorinfo.h"
#include "host/jsonhelper.h"
#include "host/zocoreapplication.h"
#include "host/zohostprofile.h"
#include "http/httpresponse.h"
#include "tests/support/fakepushagent.h"
#include "tests/support/faketransports.h"

#include <QtCore/QByteArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QList>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "fuzz_reply_headers: %s\n", what);
    std::abort();
}

void quietQtMessages(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    if (type == QtCriticalMsg || type == QtFatalMsg)
        std::fprintf(stderr, "%s\n", qUtf8Printable(message));
    if (type == QtFatalMsg)
        std::abort();
}

struct Tally
{
    int calls = 0;
    int finals = 0;
};

ZoAiChatClientImpl* g_engine = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    (void)argc;
    (void)argv;
    qputenv("ZOAI_HOST_PROFILE", QByteArray());
    ZoHostProfile::instance().clear();
    qInstallMessageHandler(quietQtMessages);
    static int appArgc = 1;
    static char appName[] = "fuzz_reply_headers";
    static char* appArgv[] = { appName, nullptr };
    static ZoCoreApplication app(appArgc, appArgv);
    ZoHostProfile::instance().setValue(QStringLiteral("log/level"), QStringLiteral("off"));
    static FakePushAgent agent; // not connected
    static ZoAiChatClientImpl engine(nullptr, fakeTransports(&agent));
    g_engine = &engine;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray input
        = QByteArray::fromRawData(reinterpret_cast<const char*>(data), static_cast<int>(size));
    const int headEnd = input.indexOf("\n\n");
    const QList<QByteArray> lines = input.left(headEnd < 0 ? input.size() : headEnd).split('\n');
    const QByteArray body = headEnd < 0 ? QByteArray() : input.mid(headEnd + 2);
    const QString status = QString::fromUtf8(lines.value(0));
    QList<QNetworkReply::RawHeaderPair> pairs;
    QByteArray contentType;
    for (int i = 1; i < lines.size(); ++i) {
        const int colon = lines[i].indexOf(':');
        const QByteArray name = colon < 0 ? lines[i] : lines[i].left(colon);
        const QByteArray value = colon < 0 ? QByteArray() : lines[i].mid(colon + 1).trimmed();
        pairs.append({ name, value });
        if (name.compare("Content-Type", Qt::CaseInsensitive) == 0)
            contentType = value;
    }
    if (pairs.size() > 64)
        return 0;
    (void)isEventStreamType(contentType);

    const QJsonObject answer = JsonHelper::convertByteArrayToQJson(body);
    ai_notify::protocol::MessageItem message;
    message.header = httpMessageHeader(pairs, status, QByteArrayLiteral("mine"), answer);
    if (message.header["request_id"] != "mine")
        fail("a reply header chose the request");
    if (QString::fromStdString(message.header["status"]) != status)
        fail("a reply header chose the status");
    bool ok = false;
    QString::fromStdString(message.header["response_order_seq"]).toLongLong(&ok);
    if (!ok)
        fail("the order is not a number");
    if (message.header.size() > std::size_t(pairs.size()) + 3)
        fail("more header names than the reply had");
    message.header["response_finished"] = (size % 2) ? "true" : "false";
    message.body = QJsonDocument(answer).toJson(QJsonDocument::Compact);

    ZoAiChatClientImpl& engine = *g_engine;
    auto tallies = std::make_shared<std::array<Tally, 2>>();
    const auto callbackFor = [tallies](int which) {
        return [tallies, which](QJsonValue, bool finished) {
            Tally& t = (*tallies)[std::size_t(which)];
            if (t.finals > 0)
                fail("a result after the final one");
            ++t.calls;
            t.finals += finished;
            return false;
        };
    };
    for (const char* id : { "mine", "other" }) {
        ZoAiChat::RequestInfo request;
        request.requestId = QString::fromLatin1(id);
        request.action = QStringLiteral("chat");
        request.useHttp = true;
        request.apiPath = QStringLiteral("/api/v1/chat");
        request.apiMethod = QStringLiteral("post");
        request.header["component"] = "fuzz";
        engine.registerRequest(request, callbackFor(id[0] == 'm' ? 0 : 1), 600000);
    }

    engine.onAgentMessage(message);
    if ((*tallies)[0].calls > 1)
        fail("one answer gave more than one result");
    if ((*tallies)[1].calls != 0)
        fail("the answer reached another request");

    ai_notify::protocol::ErrorInfo denied;
    denied.type = ai_notify::protocol::ErrorInfo::UserDenied;
    denied.code = 403;
    denied.detail = QStringLiteral("{\"code\":403,\"msg\":\"denied\"}");
    engine.onError(denied);
    QCoreApplication::processEvents();
    if (!engine.requestIds().isEmpty())
        fail("requests left after the denial");
    for (const Tally& t : *tallies) {
        if (t.finals != 1)
            fail("not exactly one final result");
    }
    // Nothing was sent, so no snapshot is kept for a late answer.
    return 0;
}
