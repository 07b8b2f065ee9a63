// zoai-chat: sends one request through the module's public interface and prints its results as
// they stream in. The program is the host here: it provides the application object whose
// services (account, domains, push SDK location...) come from the host profile.
#include "host/zocoreapplication.h"

#include <QtCore/QCommandLineParser>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QTimer>
#include <cstdio>
#include <zoaichatclient/IZoAiChatClient.h>

namespace {

QJsonValue parseJson(const QString& text, bool* ok)
{
    if (text.isEmpty())
        return QJsonValue();
    QJsonParseError error {};
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &error);
    *ok = error.error == QJsonParseError::NoError;
    if (!*ok)
        std::fprintf(stderr, "zoai-chat: not JSON: %s\n", qUtf8Printable(error.errorString()));
    return doc.isObject() ? QJsonValue(doc.object()) : QJsonValue(doc.array());
}

QByteArray compact(const QJsonValue& v)
{
    if (v.isObject())
        return QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact);
    if (v.isArray())
        return QJsonDocument(v.toArray()).toJson(QJsonDocument::Compact);
    return v.toVariant().toString().toUtf8();
}

} // namespace

int main(int argc, char** argv)
{
    ZoCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("zoai-chat"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Sends one request to the AI assistant service and prints the answer as it streams in."));
    parser.addHelpOption();
    parser.addPositionalArgument(
        QStringLiteral("question"), QStringLiteral("the question of a chat turn"));
    const QCommandLineOption eventType(QStringLiteral("event-type"),
        QStringLiteral("event type (default: chat)"), QStringLiteral("text"),
        QStringLiteral("chat"));
    const QCommandLineOption action(QStringLiteral("action"),
        QStringLiteral("action (default: chat)"), QStringLiteral("text"), QStringLiteral("chat"));
    const QCommandLineOption params(QStringLiteral("params"),
        QStringLiteral("request parameters as a JSON object"), QStringLiteral("json"));
    const QCommandLineOption data(QStringLiteral("data"),
        QStringLiteral("request data as JSON (overrides the question)"), QStringLiteral("json"));
    const QCommandLineOption raw(
        QStringLiteral("raw"), QStringLiteral("print every result as JSON"));
    const QCommandLineOption wait(QStringLiteral("wait-ms"),
        QStringLiteral("give up after this many milliseconds (default 60000)"),
        QStringLiteral("ms"), QStringLiteral("60000"));
    parser.addOptions({ eventType, action, params, data, raw, wait });
    parser.process(app);

    bool ok = true;
    const QJsonValue paramsValue = parseJson(parser.value(params), &ok);
    QJsonValue dataValue = parseJson(parser.value(data), &ok);
    if (!ok)
        return 2;
    if (!parser.isSet(data))
        dataValue = QJsonObject { { QStringLiteral("question"),
            parser.positionalArguments().join(QLatin1Char(' ')) } };

    int exitCode = 3;
    IZoAiChatClient* client = CreateChatClient();
    const bool printRaw = parser.isSet(raw);
    client->request(parser.value(eventType).toUtf8().constData(),
        parser.value(action).toUtf8().constData(), paramsValue, dataValue,
        [&](QJsonValue result, bool finished) {
            const QJsonObject payload = result.toObject().value(QStringLiteral("data")).toObject();
            const int code = payload.value(QStringLiteral("code")).toInt(0);
            const QJsonValue content = payload.value(QStringLiteral("content"));
            if (printRaw || !content.isString())
                std::printf("%s\n", compact(result).constData());
            else
                std::printf("%s\n", qUtf8Printable(content.toString()));
            std::fflush(stdout);
            if (finished) {
                exitCode = code == 0 ? 0 : 1;
                QTimer::singleShot(0, &app, &QCoreApplication::quit);
            }
            return false;
        });
    if (exitCode == 3)
        QTimer::singleShot(parser.value(wait).toInt(), &app, [&] {
            std::fprintf(stderr, "zoai-chat: no final result in time\n");
            app.quit();
        });
    if (exitCode == 3)
        app.exec();
    DestroyChatClient(client);
    return exitCode;
}
