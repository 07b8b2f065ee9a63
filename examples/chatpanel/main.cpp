// A window holding the chat panel; a plain QApplication and the host profile named by
// ZOAI_HOST_PROFILE are all it needs.
//   chat-panel                      over the long connection
//   chat-panel --http /api/v1/chat  over HTTPS as an event stream
#include "chatpanel.h"

#include <QtCore/QStringList>
#include <QtWidgets/QApplication>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    // The long connection waits 5 s for an answer's first section unless told otherwise; a
    // language model may take longer to its first word, or to its first thought. Longer than the
    // service's own 60 s wait for a silent model, so that a stalled model ends in the service's
    // "upstream timed out" rather than in a time-out of our own that says less.
    QJsonObject params { { QStringLiteral("timeout_ms"), 90000 } };
    QJsonObject data;
    const int http = args.indexOf(QStringLiteral("--http"));
    if (http > 0 && http + 1 < args.size()) {
        params = QJsonObject { { QStringLiteral("use_http"), true },
            { QStringLiteral("api_method"), QStringLiteral("post") },
            { QStringLiteral("api_path"), args.at(http + 1) } };
        data.insert(QStringLiteral("stream"), true);
    }
    ChatPanel panel(params, data);
    panel.setWindowTitle(QStringLiteral("Assistant"));
    panel.resize(640, 560);
    panel.show();
    return app.exec();
}
