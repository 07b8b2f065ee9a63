// A console program that streams one chat turn. It needs nothing but a plain QCoreApplication and
// the host profile named by ZOAI_HOST_PROFILE:
//   console-chat "question"                      over the long connection
//   console-chat --http /api/v1/chat "question"  over HTTPS as an event stream
#include <QtCore/QCoreApplication>
#include <QtCore/QJsonObject>
#include <QtCore/QStringList>
#include <QtCore/QUuid>
#include <cstdio>
#include <zoaichatclient/IZoAiChatClient.h>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    // Our own request id: the module's log and the service's show it, the results do not.
    const QString requestId = QUuid::createUuid().toString(QUuid::Id128);
    QJsonObject params { { QStringLiteral("request_id"), requestId } };
    QJsonObject data;
    if (args.size() >= 2 && args.first() == QLatin1String("--http")) {
        params.insert(QStringLiteral("use_http"), true);
        params.insert(QStringLiteral("api_method"), QStringLiteral("post"));
        params.insert(QStringLiteral("api_path"), args.at(1));
        data.insert(QStringLiteral("stream"), true);
        args = args.mid(2);
    }
    data.insert(QStringLiteral("question"), args.join(QLatin1Char(' ')));

    int exitCode = -1;
    IZoAiChatClient* client = CreateChatClient(); // this thread is its home thread
    // Exactly one result has finished set: the last section, an error from the service, or the
    // module's own time-out. Errors are {"data": {"code": ..., "msg": ...}} and always final.
    client->request("chat", "chat", params, data, [&](QJsonValue result, bool finished) {
        const QJsonObject payload = result.toObject().value(QStringLiteral("data")).toObject();
        const int code = payload.value(QStringLiteral("code")).toInt();
        if (code != 0)
            std::fprintf(stderr, "error %d: %s (request %s)\n", code,
                qUtf8Printable(payload.value(QStringLiteral("msg")).toString()),
                qUtf8Printable(requestId));
        else
            std::fputs(qUtf8Printable(payload.value(QStringLiteral("content")).toString()), stdout);
        std::fflush(stdout);
        if (finished) {
            std::fputs("\n", stdout);
            exitCode = code == 0 ? 0 : 1;
            app.quit();
        }
        return false; // true would dismiss the rest of the answer
    });
    if (exitCode < 0) // an immediate error has already been delivered inside request()
        app.exec();
    DestroyChatClient(client);
    return exitCode;
}
