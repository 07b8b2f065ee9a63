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
    , m_params(params)
    , m_data(data)
    , m_client(CreateChatClient())
    , m_question(new QLineEdit(this))
    , m_ask(new QPushButton(tr("Ask"), this))
    , m_stop(new QPushButton(tr("Stop"), this))
    , m_answer(new QPlainTextEdit(this))
    , m_status(new QLabel(tr("Ready"), this))
{
    m_question->setObjectName(QStringLiteral("question"));
    m_question->setPlaceholderText(tr("Ask the assistant"));
    m_ask->setObjectName(QStringLiteral("ask"));
    m_stop->setObjectName(QStringLiteral("stop"));
    m_stop->setEnabled(false);
    m_answer->setObjectName(QStringLiteral("answer"));
    m_answer->setReadOnly(true);
    m_status->setObjectName(QStringLiteral("status"));
    m_status->setTextInteractionFlags(Qt::TextSelectableByMouse); // request ids get copied

    auto* row = new QHBoxLayout;
    row->addWidget(m_question, 1);
    row->addWidget(m_ask);
    row->addWidget(m_stop);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(row);
    layout->addWidget(m_answer, 1);
    layout->addWidget(m_status);

    connect(m_ask, &QPushButton::clicked, this, &ChatPanel::ask);
    connect(m_question, &QLineEdit::returnPressed, this, &ChatPanel::ask);
    connect(m_stop, &QPushButton::clicked, this, &ChatPanel::stop);
}

ChatPanel::~ChatPanel()
{
    // Results still on their way are dropped by the module from here on.
    DestroyChatClient(m_client);
}

void ChatPanel::ask()
{
    const QString question = m_question->text().trimmed();
    if (m_turn || question.isEmpty())
        return;
    auto turn = std::make_shared<Turn>();
    // The caller's own request id: it is what the service's and the module's logs show for this
    // turn, so the status line can name it.
    turn->requestId = QUuid::createUuid().toString(QUuid::Id128);
    m_turn = turn;
    m_answer->clear();
    m_ask->setEnabled(false);
    m_stop->setEnabled(true);
    m_status->setText(tr("Request %1: waiting for the answer").arg(turn->requestId));

    QJsonObject params = m_params;
    params.insert(QStringLiteral("request_id"), turn->requestId);
    QJsonObject data = m_data;
    data.insert(QStringLiteral("question"), question);
    // The callback runs on this thread, never after DestroyChatClient(): `this` outlives it.
    m_client->request("chat", "chat", params, data, [this, turn](QJsonValue result, bool finished) {
        if (turn->stopped)
            return true; // dismiss the rest of the answer
        onResult(turn, result, finished);
        return false;
    });
}

void ChatPanel::stop()
{
    if (!m_turn)
        return;
    m_turn->stopped = true;
    endTurn(tr("Request %1: stopped").arg(m_turn->requestId));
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
    m_answer->moveCursor(QTextCursor::End);
    m_answer->insertPlainText(data.value(QStringLiteral("content")).toString());
    if (finished)
        endTurn(tr("Request %1: done").arg(turn->requestId));
}

void ChatPanel::endTurn(const QString& status)
{
    m_turn.reset();
    m_status->setText(status);
    m_ask->setEnabled(true);
    m_stop->setEnabled(false);
    emit turnEnded();
}
