#pragma once

#include "zoclioptions.h"
#include "zocliprinter.h"

#include <QtCore/QJsonValue>
#include <QtCore/QObject>
#include <QtCore/QStringList>
#include <QtCore/QTimer>
#include <memory>

class IZoAiChatClient;
class ZoCliInput;
class ZoCliProgress;

/// What zoai-chat does with the client: one request (one-shot), or a conversation of one request
/// per line of standard input that keeps its "chat_sess_id" (interactive). Lives on the thread
/// that created the client, so every result arrives here in order; the client outlives it.
///
/// One-shot: the final result, --wait-ms or a signal decide the exit status, and sigFinished
/// follows. Interactive: Ctrl-C stops the answer in progress (the request is dismissed) and the
/// conversation goes on; the end of the input (Ctrl-D) leaves once the answer in progress is
/// complete; SIGTERM leaves at once. An answer that cannot be written (its reader went away)
/// dismisses the request and ends the program with its own status.
class ZoCliConversation : public QObject
{
    Q_OBJECT
public:
    ZoCliConversation(
        IZoAiChatClient* client, const ZoCliOptions& options, QObject* parent = nullptr);
    ~ZoCliConversation() override;

    int exitCode() const { return status; }

public slots:
    void start();
    void onSignal(int signalNumber);

signals:
    /// Queued: the program may end.
    void sigFinished();

private slots:
    void onLine(const QString& line);
    void onInputEnd();
    void onWaitExpired();
    void next();

private:
    struct Turn
    {
        QString requestId;
        bool over = false; ///< answered, stopped or given up: later results are dismissed
    };

    void ask(const QString& question);
    void send(const QJsonValue& data);
    bool onResult(const std::shared_ptr<Turn>& from, const QJsonValue& result, bool finished);
    /// The turn in progress is over with code; the next one (or the end) follows later.
    void finishTurn(int code);
    void leave(int code);
    void prompt();

    IZoAiChatClient* client;
    ZoCliOptions options;
    ZoCliPrinter printer;
    ZoCliProgress* progress;
    ZoCliInput* input = nullptr; ///< interactive only
    QTimer waitTimer;
    std::shared_ptr<Turn> turn; ///< null between turns
    QStringList pending; ///< lines read but not asked yet
    QString chatSessionId;
    bool inputEnded = false;
    bool leaving = false;
    int status = 0;
};
