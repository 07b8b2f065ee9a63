/*
 * Writes answers and prompts to stdout and errors and notices to stderr. Both share lineOpen,
 * which tells whether stdout stands in the middle of a line, so that a message does not start
 * behind half an answer.
 */
#include "zocliprinter.h"

#include "zocliexitcode.h"

#include <QtCore/QJsonDocument>
#include <cstdio>

namespace {

QByteArray compact(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

void err(const QString& text)
{
    const QByteArray bytes = QStringLiteral("zoai-chat: %1\n").arg(text).toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stderr);
    std::fflush(stderr);
}

} // namespace

ZoCliPrinter::ZoCliPrinter(bool asJson)
    : json(asJson)
{ }

void ZoCliPrinter::out(const QByteArray& bytes)
{
    if (bytes.isEmpty())
        return;
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
    // Flushed per piece, so a streamed answer shows as it arrives even through a pipe.
    std::fflush(stdout);
    // After "Hel" and "lo" the line is open and endAnswer() ends it; after a JSON line it adds
    // nothing.
    lineOpen = !bytes.endsWith('\n');
}

void ZoCliPrinter::result(const QString& requestId, const QJsonObject& result, bool finished)
{
    if (json) {
        const QJsonObject line { { QStringLiteral("finished"), finished },
            { QStringLiteral("request_id"), requestId }, { QStringLiteral("result"), result } };
        out(compact(line) + '\n');
        return;
    }
    const QJsonObject data = result.value(QStringLiteral("data")).toObject();
    if (finished && ZoCliExitCode::isError(data))
        return; // said on stderr
    const QJsonValue content = data.value(QStringLiteral("content"));
    if (content.isString()) {
        out(content.toString().toUtf8());
    } else if (!data.isEmpty()) {
        // Data without a text "content" is shown as JSON on a line of its own.
        endAnswer();
        out(compact(data) + '\n');
    }
}

void ZoCliPrinter::endAnswer()
{
    if (lineOpen)
        out("\n");
}

void ZoCliPrinter::error(const QJsonObject& data, const QString& requestId)
{
    endAnswer();
    const QJsonValue code = data.value(QStringLiteral("code"));
    // Printed without decimals, so 60007 stays "60007"; a code that is neither number nor text
    // becomes "-".
    const QString codeText = code.isDouble()
        ? QString::number(code.toDouble(), 'f', 0)
        : (code.isString() ? code.toString() : QStringLiteral("-"));
    const QJsonValue msg = data.value(QStringLiteral("msg"));
    // Without a text "msg" the whole object is shown, so the cause is not lost.
    const QString msgText = msg.isString() ? msg.toString() : QString::fromUtf8(compact(data));
    err(QStringLiteral("error %1: %2 (request %3)").arg(codeText, msgText, requestId));
}

void ZoCliPrinter::notice(const QString& text)
{
    endAnswer();
    err(text);
}

void ZoCliPrinter::prompt()
{
    out("> ");
}
