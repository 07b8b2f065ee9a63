#include "chatpanel.h"

#include "chatresult.h"
#include "conversationview.h"
#include "statusline.h"

#include <QtCore/QUuid>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QShortcut>
#include <QtWidgets/QVBoxLayout>
#include <zoaichatclient/IZoAiChatClient.h>

namespace {

QString newId()
{
    return QUuid::createUuid().toString(QUuid::Id128);
}

} // namespace

// One question and its answer. The callback holds it, so a stopped turn still knows that it was
// stopped when its next result comes in.
struct ChatPanel::Turn
{
    QString requestId;
    bool stopped = false;
    bool answering = false; // a section has arrived
};

ChatPanel::ChatPanel(const QJsonObject& params, const QJsonObject& data, QWidget* parent)
    : QWidget(parent)
    , turnParams(params)
    , turnData(data)
    , sessionId(newId())
    , client(CreateChatClient())
    , conversation(new ConversationView(this))
    , questionEdit(new QLineEdit(this))
    , askButton(new QPushButton(tr("Ask"), this))
    , stopButton(new QPushButton(tr("Stop"), this))
    , statusLine(new StatusLine(this))
{
    conversation->setObjectName(QStringLiteral("conversation"));
    questionEdit->setObjectName(QStringLiteral("question"));
    questionEdit->setPlaceholderText(tr("Ask the assistant"));
    questionEdit->setToolTip(
        tr("Enter asks, Esc stops the answer, Ctrl+L starts a new conversation"));
    askButton->setObjectName(QStringLiteral("ask"));
    askButton->setToolTip(tr("Ask (Enter)"));
    stopButton->setObjectName(QStringLiteral("stop"));
    stopButton->setToolTip(tr("Stop the answer (Esc)"));
    stopButton->setEnabled(false);
    statusLine->setObjectName(QStringLiteral("status"));
    statusLine->showStatus(tr("Ready"));

    auto* row = new QHBoxLayout;
    row->addWidget(questionEdit, 1);
    row->addWidget(askButton);
    row->addWidget(stopButton);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(conversation, 1);
    layout->addLayout(row);
    layout->addWidget(statusLine);
    questionEdit->setFocus();

    connect(questionEdit, &QLineEdit::returnPressed, this, &ChatPanel::ask);
    connect(askButton, &QPushButton::clicked, this, &ChatPanel::ask);
    connect(stopButton, &QPushButton::clicked, this, &ChatPanel::stop);
    // Wherever the focus is inside the panel, and only there: the editor around it keeps its
    // own Esc and Ctrl+L.
    new QShortcut(
        QKeySequence(Qt::Key_Escape), this, this, &ChatPanel::stop, Qt::WidgetWithChildrenShortcut);
    new QShortcut(QKeySequence(Qt::CTRL + Qt::Key_L), this, this, &ChatPanel::newConversation,
        Qt::WidgetWithChildrenShortcut);
}

ChatPanel::~ChatPanel()
{
    // Results still on their way are dropped by the module from here on.
    DestroyChatClient(client);
}

void ChatPanel::ask()
{
    const QString question = questionEdit->text().trimmed();
    if (currentTurn || question.isEmpty())
        return;
    auto turn = std::make_shared<Turn>();
    // The caller's own request id: it is what the service's and the module's logs show for this
    // turn, so the status line can name it.
    turn->requestId = newId();
    currentTurn = turn;
    questionEdit->clear();
    conversation->addQuestion(question);
    askButton->setEnabled(false);
    stopButton->setEnabled(true);
    statusLine->showStatus(tr("Waiting for the answer… (request %1)").arg(turn->requestId));

    QJsonObject params = turnParams;
    params.insert(QStringLiteral("request_id"), turn->requestId);
    QJsonObject data = turnData;
    data.insert(QStringLiteral("question"), question);
    data.insert(QStringLiteral("chat_sess_id"), sessionId);
    // The callback runs on this thread, never after DestroyChatClient(): `this` outlives it. An
    // error the module knows at once arrives before request() returns.
    client->request("chat", "chat", params, data, [this, turn](QJsonValue result, bool finished) {
        if (turn->stopped)
            return true; // dismiss the rest of the answer
        onResult(*turn, ChatResult::read(result), finished);
        return false;
    });
}

void ChatPanel::stop()
{
    if (!currentTurn)
        return;
    currentTurn->stopped = true;
    conversation->endAnswer(tr("Stopped."));
    endTurn(tr("Stopped (request %1)").arg(currentTurn->requestId));
}

void ChatPanel::newConversation()
{
    stop();
    conversation->clearConversation();
    sessionId = newId();
    statusLine->showStatus(tr("New conversation"));
    questionEdit->setFocus();
}

void ChatPanel::onResult(Turn& turn, const ChatResult& result, bool finished)
{
    if (result.failed) {
        // The view keeps the request id where it can be copied; the status line shows the
        // error's text, cut to one line.
        conversation->endAnswer((turn.answering ? tr("Cut short by error %1, request %2.")
                                                : tr("No answer: error %1, request %2."))
                                    .arg(result.code)
                                    .arg(turn.requestId));
        endTurn(result.message.isEmpty()
                ? tr("Error %1 (request %2)").arg(result.code).arg(turn.requestId)
                : tr("Error %1: %2 (request %3)")
                      .arg(result.code)
                      .arg(result.message, turn.requestId));
        return;
    }
    if (!result.sessionId.isEmpty())
        sessionId = result.sessionId; // the service's name for the conversation wins
    conversation->appendReasoning(result.reasoning);
    conversation->appendAnswer(result.content);
    if (finished) {
        conversation->endAnswer();
        endTurn(tr("Done (request %1)").arg(turn.requestId));
    } else if (!turn.answering) {
        turn.answering = true;
        statusLine->showStatus(tr("Answering… (request %1)").arg(turn.requestId));
    }
}

void ChatPanel::endTurn(const QString& status)
{
    currentTurn.reset();
    statusLine->showStatus(status);
    askButton->setEnabled(true);
    stopButton->setEnabled(false);
    emit turnEnded();
}
