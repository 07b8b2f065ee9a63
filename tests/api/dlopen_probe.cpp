// A host program that knows only the client interface: its virtual slots (destructor, request) and
// the two exported names. It loads the module with dlopen, creates a client on a thread of its own
// and checks that the immediate 60005 result arrives on that thread.
#include <QtCore/QCoreApplication>
#include <QtCore/QJsonObject>
#include <QtCore/QThread>
#include <QtCore/QTimer>
#include <atomic>
#include <cstdio>
#include <functional>
#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace probe {
// The interface as the host's own header would declare it: no other knowledge of the module.
class IZoAiChatClient
{
public:
    virtual ~IZoAiChatClient() = default;
    virtual void request(const char* eventType, const char* action, const QJsonValue& params,
        const QJsonValue& data, std::function<bool(QJsonValue, bool)> callback)
        = 0;
};
} // namespace probe

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <libzoaichatclient.so>\n", argv[0]);
        return 2;
    }
    QCoreApplication app(argc, argv);
    using CreateFn = probe::IZoAiChatClient* (*)();
    using DestroyFn = void (*)(probe::IZoAiChatClient*);
#ifdef _WIN32
    // As the suite loads an add-on: by its path, the two entry points by name.
    HMODULE handle = LoadLibraryW(QString::fromLocal8Bit(argv[1]).toStdWString().c_str());
    if (!handle) {
        std::fprintf(stderr, "LoadLibraryW: error %lu\n", GetLastError());
        return 1;
    }
    auto create = reinterpret_cast<CreateFn>(
        reinterpret_cast<void*>(GetProcAddress(handle, "CreateChatClient")));
    auto destroy = reinterpret_cast<DestroyFn>(
        reinterpret_cast<void*>(GetProcAddress(handle, "DestroyChatClient")));
#else
    void* handle = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        std::fprintf(stderr, "dlopen: %s\n", dlerror());
        return 1;
    }
    auto create = reinterpret_cast<CreateFn>(dlsym(handle, "CreateChatClient"));
    auto destroy = reinterpret_cast<DestroyFn>(dlsym(handle, "DestroyChatClient"));
#endif
    if (!create || !destroy) {
        std::fprintf(stderr, "missing export\n");
        return 1;
    }

    std::atomic<int> code { 0 };
    std::atomic<bool> onOwnThread { false };
    QThread home;
    QObject context;
    context.moveToThread(&home);
    home.start();
    probe::IZoAiChatClient* client = nullptr;
    QMetaObject::invokeMethod(
        &context,
        [&] {
            client = create();
            const QJsonObject params { { QStringLiteral("use_http"), true },
                { QStringLiteral("api_path"), QStringLiteral("/v1/x") },
                { QStringLiteral("api_method"), QStringLiteral("patch") } };
            client->request(
                "chat", "ask", params, QJsonValue(), [&](QJsonValue result, bool finished) {
                    onOwnThread = QThread::currentThread() == &home;
                    if (finished)
                        code = result.toObject()
                                   .value(QStringLiteral("data"))
                                   .toObject()
                                   .value(QStringLiteral("code"))
                                   .toInt();
                    return false;
                });
        },
        Qt::BlockingQueuedConnection);

    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (code != 0)
            app.quit();
    });
    poll.start(5);
    QTimer::singleShot(20000, &app, [&] { app.exit(1); });
    app.exec();

    QMetaObject::invokeMethod(
        &context, [&] { destroy(client); }, Qt::BlockingQueuedConnection);
    home.quit();
    home.wait();
    std::printf("code %d on own thread %d\n", code.load(), onOwnThread.load() ? 1 : 0);
    return code == 60005 && onOwnThread ? 0 : 1;
}
