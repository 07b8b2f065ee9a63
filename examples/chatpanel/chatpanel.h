#pragma once

#include <QtCore/QJsonObject>
#include <QtWidgets/QWidget>
#include <memory>

class ConversationView;
class IZoAiChatClient;
class QLineEdit;
class QPushButton;
class StatusLine;
struct ChatResult;

/// A chat panel as an editor embeds the module: the conversation so far, a question box, Ask and
/// Stop, and a status line with the request id and any error.
///
/// Enter asks, Esc stops the answer (what arrived stays), Ctrl+L starts a new conversation. All
/// turns of a conversation share one "chat_sess_id", so the service answers each with the turns
/// before it in mind.
///
/// The panel creates its own client, so it must be created on a thread with a running Qt event
/// loop (the GUI thread): every result arrives there, and the panel's widgets are touched only
/// there. Destroying the panel destroys the client, after which no callback runs any more.
class ChatPanel : public QWidget
{
    Q_OBJECT
public:
    /// params: the request parameters of every turn (the road, "timeout_ms", ...); the panel adds
    /// its own "request_id". data: the members every turn's data starts from; the panel adds
    /// "question" and "chat_sess_id".
    explicit ChatPanel(
        const QJsonObject& params, const QJsonObject& data = {}, QWidget* parent = nullptr);
    ~ChatPanel() override;

public slots:
    /// Sends the question box's text; does nothing while an answer is streaming.
    void ask();
    /// Dismisses the rest of the current answer; what has arrived stays in the view.
    void stop();
    /// Stops any answer, empties the view and starts a conversation under a new "chat_sess_id".
    void newConversation();

signals:
    /// The current turn is over: its final result arrived or it was stopped.
    void turnEnded();

private:
    struct Turn;
    void onResult(Turn& turn, const ChatResult& result, bool finished);
    void endTurn(const QString& status);

    QJsonObject turnParams;
    QJsonObject turnData;
    QString sessionId;
    IZoAiChatClient* client = nullptr;
    std::shared_ptr<Turn> currentTurn; // the turn on screen; null when none is streaming
    ConversationView* conversation = nullptr;
    QLineEdit* questionEdit = nullptr;
    QPushButton* askButton = nullptr;
    QPushButton* stopButton = nullptr;
    StatusLine* statusLine = nullptr;
};
