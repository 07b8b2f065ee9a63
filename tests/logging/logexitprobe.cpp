// Logs and posts usage events, then ends as asked, without ever flushing on its own:
//   zoai_log_exit_probe return|exit LINES   two threads log LINES lines each, the main thread posts
//                                           LINES usage events; then main returns or exit(0) runs
//   zoai_log_exit_probe suite               a host as the suite is one: application object,
//                                           client, requests, and everything destroyed in turn
//   zoai_log_exit_probe requests            two long-connection requests and one over HTTP,
//                                           each to its final result, as a host that is
//                                           perhaps not set up makes them
//   zoai_log_exit_probe thread-exit LINES   two threads log without end; a third one calls exit(0)
//                                           once each has logged LINES lines
//   zoai_log_exit_probe exitprocess LINES   (Windows) logs LINES lines and flushes them, queues
//                                           five more and calls ExitProcess while the writer
//                                           waits to gather more: no exit() runs
// Each mode ends with its last line logged as late as it can be.
#include "host/zocoreapplication.h"
#include "host/zodcinfoc.h"
#include "host/zoxlogger.h"

#include <QtCore/QEventLoop>
#include <QtCore/QJsonObject>
#include <QtCore/QTimer>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <zoaichatclient/IZoAiChatClient.h>
#if defined(_WIN32)
#include <chrono>
#include <windows.h>
#endif

namespace {

const QString kCategory = QStringLiteral("ZoAiChatClient");

// Destroyed after the logger's exit handler has run when made before the first line, before it
// when made after.
struct LogsWhenDestroyed
{
    const char* text;
    ~LogsWhenDestroyed() { ZoxLogger::writeInfo(kCategory, QLatin1String(text)); }
};

void logLines(int thread, int lines)
{
    for (int i = 0; i < lines; ++i)
        ZoxLogger::writeInfo(
            kCategory, QStringLiteral("probe thread %1 line %2").arg(thread).arg(i));
}

void logAndPost(int lines)
{
    std::thread a(logLines, 1, lines);
    std::thread b(logLines, 2, lines);
    ZoDcInfoC events;
    for (int i = 0; i < lines; ++i)
        events.postGeneralEvent(QStringLiteral("probe_event"),
            QMap<QString, QString> { { QStringLiteral("n"), QString::number(i) } }, 0, 0, 1);
    a.join();
    b.join();
}

// The two threads are still logging when exit() runs, and until the process ends.
int exitFromAnotherThread(int lines)
{
    std::atomic<int> logged[2] = {};
    const auto flood = [&logged](int thread) {
        for (int i = 0;; ++i) {
            ZoxLogger::writeInfo(
                kCategory, QStringLiteral("probe thread %1 line %2").arg(thread).arg(i));
            logged[thread - 1].store(i + 1);
        }
    };
    std::thread a(flood, 1);
    std::thread b(flood, 2);
    std::thread exiting([&logged, lines] {
        while (logged[0].load() < lines || logged[1].load() < lines)
            std::this_thread::yield();
        ZoxLogger::writeInfo(kCategory,
            QStringLiteral("probe exiting after %1 %2")
                .arg(logged[0].load())
                .arg(logged[1].load()));
        std::exit(0);
    });
    exiting.join(); // never returns
    return 1;
}

int suite(int argc, char** argv)
{
    {
        ZoCoreApplication app(argc, argv);
        IZoAiChatClient* client = CreateChatClient();
        int answers = 0;
        const auto count = [&answers](QJsonValue, bool finished) {
            answers += finished;
            return false;
        };
        // An invalid HTTP request, answered at once, and a long-connection request that is still
        // waiting for its connection when the client goes.
        client->request("chat", "chat",
            QJsonObject { { QStringLiteral("use_http"), true },
                { QStringLiteral("api_method"), QStringLiteral("put") },
                { QStringLiteral("api_path"), QStringLiteral("/x") } },
            QJsonObject {}, count);
        client->request("chat", "chat", QJsonObject {}, QJsonObject {}, count);
        DestroyChatClient(client);
        // What the suite's event loop would still do: the engine goes with its last reference.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        ZoxLogger::writeInfo(kCategory, QStringLiteral("probe answers %1").arg(answers));
    }
    ZoxLogger::writeWarning(kCategory, QStringLiteral("probe after the application"));
    return 0;
}

int requests(int argc, char** argv)
{
    ZoCoreApplication app(argc, argv);
    IZoAiChatClient* client = CreateChatClient();
    int finals = 0;
    QEventLoop loop;
    const auto count = [&](QJsonValue, bool finished) {
        if (finished && ++finals == 3)
            loop.quit();
        return false;
    };
    const QJsonObject longConnection { { QStringLiteral("timeout_ms"), 300 } };
    client->request("chat", "chat", longConnection, QJsonObject {}, count);
    client->request("chat", "chat", longConnection, QJsonObject {}, count);
    client->request("chat", "chat",
        QJsonObject { { QStringLiteral("use_http"), true },
            { QStringLiteral("api_method"), QStringLiteral("post") },
            { QStringLiteral("api_path"), QStringLiteral("/api/v1/chat") },
            { QStringLiteral("timeout_ms"), 2000 } },
        QJsonObject {}, count);
    QTimer::singleShot(30000, &loop, &QEventLoop::quit);
    if (finals < 3)
        loop.exec();
    DestroyChatClient(client);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return finals == 3 ? 0 : 1;
}

#if defined(_WIN32)
// ExitProcess ends the writer thread where it is, then detaches the DLLs: the lines it has not
// taken yet are left to the host runtime's detaching.
int exitProcess(int lines)
{
    logLines(1, lines);
    ZoxLogger::flush();
    for (int i = 0; i < 5; ++i)
        ZoxLogger::writeInfo(kCategory, QStringLiteral("probe queued %1").arg(i));
    // Well inside the writer's wait for more, which holds no lock.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ::ExitProcess(0);
}
#endif

} // namespace

int main(int argc, char** argv)
{
    static LogsWhenDestroyed early { "probe early static destroyed" };
    if (argc >= 2 && std::strcmp(argv[1], "suite") == 0)
        return suite(argc, argv);
    if (argc >= 2 && std::strcmp(argv[1], "requests") == 0)
        return requests(argc, argv);
    if (argc < 3)
        return 2;
    const int lines = std::atoi(argv[2]);
    if (std::strcmp(argv[1], "thread-exit") == 0)
        return exitFromAnotherThread(lines);
#if defined(_WIN32)
    if (std::strcmp(argv[1], "exitprocess") == 0)
        return exitProcess(lines);
#endif
    logAndPost(lines);
    static LogsWhenDestroyed late { "probe late static destroyed" };
    ZoxLogger::writeInfo(kCategory, QStringLiteral("probe done"));
    if (std::strcmp(argv[1], "exit") == 0)
        std::exit(0);
    return 0;
}
