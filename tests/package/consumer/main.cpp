// A host that builds its own application object (ZoCoreApplication) and fills the host profile in
// code instead of naming a file: the request goes to the domain set here, where nothing listens,
// and must come back as exactly one final transport error (60006), at once.
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <cstdio>
#include <host/zocoreapplication.h>
#include <host/zohostprofile.h>
#include <zoaichatclient/IZoAiChatClient.h>

int main(int argc, char** argv)
{
    ZoHostProfile::instance().clear();
    ZoHostProfile::instance().setValue(
        QStringLiteral("domains/aiapichatserver"), QStringLiteral("https://127.0.0.1:1"));
    ZoCoreApplication app(argc, argv);
    IZoAiChatClient* client = CreateChatClient();
    int results = 0;
    int code = 0;
    const QJsonObject params { { QStringLiteral("use_http"), true },
        { QStringLiteral("api_path"), QStringLiteral("/api/v1/chat") },
        { QStringLiteral("api_method"), QStringLiteral("post") },
        { QStringLiteral("privatization"), true } };
    client->request("chat", "chat", params, QJsonObject(), [&](QJsonValue result, bool finished) {
        std::printf("%s finished=%d\n",
            QJsonDocument(result.toObject()).toJson(QJsonDocument::Compact).constData(), finished);
        ++results;
        code = result.toObject()
                   .value(QStringLiteral("data"))
                   .toObject()
                   .value(QStringLiteral("code"))
                   .toInt();
        if (finished)
            app.quit();
        return false;
    });
    if (results == 0)
        app.exec();
    DestroyChatClient(client);
    return results == 1 && code == 60006 ? 0 : 1;
}
