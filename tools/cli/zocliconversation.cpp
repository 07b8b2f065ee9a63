#include "zocliconversation.h"

#include "zocliexitcode.h"
#include "zoclilineeditor.h"
#include "zoclilinereader.h"
#include "zocliprogress.h"

#include <QtCore/QJsonObject>
#include <QtCore/QPointer>
#include <QtCore/QUuid>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <unistd.h>
#include <zoaichatclient/IZoAiChatClient.h>

namespace {

QString newId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// Questions from a terminal are edited there; the prompt and the line are drawn on the terminal
// the answers go to, or on stderr when only that one is a terminal.
ZoCliInput* makeInput(QObject* parent)
{
    if (::isatty(STDIN_FILENO)) {
        if (::isatty(STDOUT_FILENO))
            return new ZoCliLineEditor(stdout, parent);
        if (::isatty(STDERR_FILENO))
            return new ZoCliLineEditor(stderr, parent);
    }
    return new ZoCliLineReader(parent);
}

} // namespace

ZoCliConversation::ZoCliConversation(
    IZoAiChatClient* chatClient, const ZoCliOptions& cliOptions, QObject* parent)
    : QObject(parent)
    , client(chatClient)
    , options(cliOptions)
    , printer(cliOptions.json, ZoCliPrinter::standardStreams(cliOptions.showReasoning))
    , progress(new ZoCliProgress(!cliOptions.quiet, this))
    , waitTimer(this)
{
    waitTimer.setSingleShot(true);
    connect(&waitTimer, &QTimer::timeout, this, &ZoCliConversation::onWaitExpired);
}

ZoCliConversation::~ZoCliConversation()
{
    // Results still on their way find the turn over and dismiss the request.
    if (turn)
        turn->over = true;
}

void ZoCliConversation::start()
{
    if (!options.interactive) {
        send(options.hasData
                ? options.data
                : QJsonValue(QJsonObject { { QStringLiteral("question"), options.question } }));
        return;
    }
    chatSessionId = options.data.toObject().value(QStringLiteral("chat_sess_id")).toString();
    if (chatSessionId.isEmpty())
        chatSessionId = newId();
    input = makeInput(this);
    connect(input, &ZoCliInput::sigLine, this, &ZoCliConversation::onLine);
    connect(input, &ZoCliInput::sigEnd, this, &ZoCliConversation::onInputEnd);
    if (!options.question.trimmed().isEmpty())
        pending << options.question;
    next();
}

void ZoCliConversation::ask(const QString& question)
{
    // Other members of --data go along with every question; its own "question" and "chat_sess_id"
    // are overwritten.
    QJsonObject data = options.data.toObject();
    data.insert(QStringLiteral("question"), question);
    data.insert(QStringLiteral("chat_sess_id"), chatSessionId);
    send(data);
}

void ZoCliConversation::send(const QJsonValue& data)
{
    auto current = std::make_shared<Turn>();
    QJsonObject params = options.params;
    const QString given = params.value(QStringLiteral("request_id")).toString();
    // The request's id is ours to name, so that every error line can carry it.
    current->requestId = given.isEmpty() ? newId() : given;
    params.insert(QStringLiteral("request_id"), current->requestId);
    turn = current;
    if (input)
        input->hold();
    progress->start();
    if (options.waitMs > 0)
        waitTimer.start(options.waitMs);
    const QPointer<ZoCliConversation> self(this);
    client->request(options.eventType.constData(), options.action.constData(), params, data,
        [self, current](QJsonValue result, bool finished) {
            return self ? self->onResult(current, result, finished) : true;
        });
}

bool ZoCliConversation::onResult(
    const std::shared_ptr<Turn>& from, const QJsonValue& result, bool finished)
{
    if (from->over || from != turn)
        return true;
    progress->stop();
    const QJsonObject object = result.toObject();
    const QJsonObject data = object.value(QStringLiteral("data")).toObject();
    const QString session = data.value(QStringLiteral("chat_sess_id")).toString();
    if (options.interactive && !session.isEmpty())
        chatSessionId = session; // the service's name for the conversation wins
    printer.result(from->requestId, object, finished);
    if (printer.outputFailed()) {
        // Nobody reads the answer any more (| head has what it wanted): the request is
        // dismissed and the program ends, quietly when the reader simply went away.
        if (printer.outputError() != EPIPE)
            printer.notice(QStringLiteral("error: cannot write the answer: %1 (request %2)")
                               .arg(QString::fromLocal8Bit(std::strerror(printer.outputError())),
                                   from->requestId));
        from->over = true;
        turn.reset();
        waitTimer.stop();
        leave(ZoCliExitCode::OutputClosed);
        return true;
    }
    if (!finished)
        return false;
    const int code = ZoCliExitCode::forResult(data);
    printer.endAnswer();
    if (code != ZoCliExitCode::Success)
        printer.error(data, from->requestId);
    finishTurn(code);
    return false;
}

void ZoCliConversation::onWaitExpired()
{
    if (!turn)
        return;
    progress->stop();
    printer.notice(QStringLiteral("error: no final result within %1 ms (request %2)")
                       .arg(options.waitMs)
                       .arg(turn->requestId));
    finishTurn(ZoCliExitCode::Timeout);
}

void ZoCliConversation::finishTurn(int code)
{
    waitTimer.stop();
    progress->stop();
    if (turn)
        turn->over = true;
    turn.reset();
    // With --interactive the last finished turn decides the exit status, whatever earlier turns
    // gave.
    status = code;
    if (!options.interactive) {
        leave(code);
        return;
    }
    // Never from inside the client's callback: the next request waits for the event loop.
    QTimer::singleShot(0, this, &ZoCliConversation::next);
}

void ZoCliConversation::onSignal(int signalNumber)
{
    const bool terminate = signalNumber == SIGTERM;
    const int code = terminate ? ZoCliExitCode::Terminated : ZoCliExitCode::Interrupted;
    if (!options.interactive || terminate) {
        progress->stop();
        printer.notice(turn ? QStringLiteral("interrupted (request %1)").arg(turn->requestId)
                            : QStringLiteral("interrupted"));
        if (turn)
            turn->over = true;
        turn.reset();
        waitTimer.stop();
        leave(code);
        return;
    }
    if (!turn) {
        if (input)
            input->hold();
        printer.notice(QStringLiteral("Ctrl-D leaves"));
        prompt();
        return;
    }
    // Stops this answer only: the request is dismissed with its next result.
    progress->stop();
    printer.notice(QStringLiteral("stopped (request %1)").arg(turn->requestId));
    turn->over = true;
    turn.reset();
    waitTimer.stop();
    QTimer::singleShot(0, this, &ZoCliConversation::next);
}

void ZoCliConversation::onLine(const QString& line)
{
    if (line.trimmed().isEmpty()) {
        if (!turn)
            prompt();
        return;
    }
    pending << line;
    if (!turn)
        next();
}

void ZoCliConversation::onInputEnd()
{
    inputEnded = true;
    if (!turn && pending.isEmpty())
        leave(status);
}

void ZoCliConversation::next()
{
    // A line read after finishTurn() may have started a turn before the scheduled call gets here;
    // that call must not open a second one.
    if (leaving || turn)
        return;
    if (!pending.isEmpty()) {
        ask(pending.takeFirst());
        return;
    }
    if (inputEnded) {
        leave(status);
        return;
    }
    prompt();
}

void ZoCliConversation::prompt()
{
    if (input && !leaving)
        input->prompt();
}

void ZoCliConversation::leave(int code)
{
    if (leaving)
        return;
    leaving = true;
    status = code;
    emit sigFinished();
}
