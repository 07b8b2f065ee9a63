#include "chatpanel.h"

#include <QtCore/QUuid>
#include <QtGui/QTextCursor>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>
#include <zoaichatclient/IZoAiChatClient.h>

// One question and its answer. The callback holds it, so a stopped turn still knows that it was
// stopped when its next result comes in.
struct ChatPanel::Turn
{
    QString requestId;
    bool stopped = false;
};

ChatPanel::ChatPanel(const QJsonObject& params, const QJsonObject& data, QWidget* parent)
    : QWidget(parent)
    , turnParams(params)
    , turnData(data)
    , client(CreateChatClient())
    , questionEdit(new QLineEdit(this))
    , askButton(new QPushButton(tr("Ask"), this))
    , stopButton(new QPushButton(tr("Stop"), this))
    , answerView(new QPlainTextEdit(this))
    , statusLabel(new QLabel(tr("Ready"), this))
{
    questionEdit->setObjectName(QStringLiteral("question"));
    questionEdit->setPlaceholderText(tr("Ask the assistant"));
    askButton->setObjectName(QStringLiteral("ask"));
    stopButton->setObjectName(QStringLiteral("stop"));
    stopButton->setEnabled(false);
    answerView->setObjectName(QStringLiteral("answer"));
    answerView->setReadOnly(true);
    statusLabel->setObjectName(QStringLiteral("status"));
    statusLabel->setTextInteractionFlags(Qt::TextSelectableByMouse); // request ids get copied

    auto* row = new QHBoxLayout;
    row->addWidget(questionEdit, 1);
    row->addWidget(askButton);
    row->addWidget(stopButton);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(row);
    layout->addWidget(answerView, 1);
    layout->addWidget(statusLabel);

    connect(askButton, &QPushButton::clicked, this, &ChatPanel::ask);
    connect(questionEdit, &QLineEdit::returnPressed, this, &ChatPanel::ask);
    connect(stopButton, &QPushButton::clicked, this, &ChatPanel::stop);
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
    turn->requestId = QUuid::createUuid().toString(QUuid::Id128);
    currentTurn = turn;
    answerView->clear();
    askButton->setEnabled(false);
    stopButton->setEnabled(true);
    statusLabel->setText(tr("Request %1: waiting for the answer").arg(turn->requestId));

    QJsonObject params = turnParams;
    params.insert(QStringLiteral("request_id"), turn->requestId);
    QJsonObject data = turnData;
    data.insert(QStringLiteral("question"), question);
    // The callback runs on this thread, never after DestroyChatClient(): `this` outlives it.
    client->request("chat", "chat", params, data, [this, turn](QJsonValue result, bool finished) {
        if (turn->stopped)
            return true; // dismiss the rest of the answer
        onResult(turn, result, finished);
        return false;
    });
}

void ChatPanel::stop()
{
    if (!currentTurn)
        return;
    currentTurn->stopped = true;
    endTurn(tr("Request %1: stopped").arg(currentTurn->requestId));
}

void ChatPanel::onResult(const std::shared_ptr<Turn>& turn, const QJsonValue& result, bool finished)
{
    const QJsonObject data = result.toObject().value(QStringLiteral("data")).toObject();
    const int code = data.value(QStringLiteral("code")).toInt();
    if (code != 0) {
        // Errors are always the final result: {"data": {"code": ..., "msg": ...}}.
        endTurn(tr("Request %1: error %2: %3")
                    .arg(turn->requestId)
                    .arg(code)
                    .arg(data.value(QStringLiteral("msg")).toString()));
        return;
    }
    answerView->moveCursor(QTextCursor::End);
    answerView->insertPlainText(data.value(QStringLiteral("content")).toString());
    if (finished)
        endTurn(tr("Request %1: done").arg(turn->requestId));
}

void ChatPanel::endTurn(const QString& status)
{
    currentTurn.reset();
    statusLabel->setText(status);
    askButton->setEnabled(true);
    stopButton->setEnabled(false);
    emit turnEnded();
}
