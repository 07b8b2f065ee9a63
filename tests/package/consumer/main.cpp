// Links the installed module through its CMake package and makes one request that the module
// answers at once (an HTTP request with an invalid method): prints the result and exits 0 when it
// carries code 60005.
#include <QtCore/QCoreApplication>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <cstdio>
#include <zoaichatclient/IZoAiChatClient.h>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    IZoAiChatClient* client = CreateChatClient();
    int code = 0;
    const QJsonObject params { { QStringLiteral("use_http"), true },
        { QStringLiteral("api_path"), QStringLiteral("/a") },
        { QStringLiteral("api_method"), QStringLiteral("put") } };
    client->request("chat", "ask", params, QJsonObject(), [&](QJsonValue result, bool finished) {
        std::printf("%s finished=%d\n",
            QJsonDocument(result.toObject()).toJson(QJsonDocument::Compact).constData(), finished);
        code = result.toObject()
                   .value(QStringLiteral("data"))
                   .toObject()
                   .value(QStringLiteral("code"))
                   .toInt();
        return false;
    });
    DestroyChatClient(client);
    return code == 60005 ? 0 : 1;
}
