/*
 * Writes results either as JSON lines or as flowing text, remembering for each of two streams
 * whether its line is unfinished and what kind of text it holds. Streamed text passes through
 * piece(), which breaks the line when the kind changes, and then write(), which alone touches the
 * files. The first failure on the answer's stream is kept, and later writes to it are dropped.
 * Errors and notices end the open lines first, so they start on a line of their own.
 */
#include "zocliprinter.h"

#include "zocliexitcode.h"

#include <QtCore/QJsonDocument>
#include <cerrno>
#include <unistd.h>

namespace {

QByteArray compact(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// Dimmed, and back to normal intensity after each piece, so that an answer stopped halfway
// leaves the terminal as it was.
const QByteArray kDim = QByteArrayLiteral("\033[2m");
const QByteArray kUndim = QByteArrayLiteral("\033[22m");

// NO_COLOR counts only when it is not empty. A terminal whose TERM is unset or "dumb" is treated
// as unable to dim.
bool mayDim(std::FILE* file)
{
    if (!::isatty(::fileno(file)) || !qEnvironmentVariableIsEmpty("NO_COLOR"))
        return false;
    const QByteArray term = qgetenv("TERM");
    return !term.isEmpty() && term != "dumb";
}

} // namespace

ZoCliPrinter::Streams ZoCliPrinter::standardStreams(bool showReasoning)
{
    Streams streams;
    if (::isatty(STDOUT_FILENO)) {
        streams.reasoningTo = stdout;
        streams.reasoning = mayDim(stdout) ? Reasoning::Dimmed : Reasoning::Thinking;
    } else if (showReasoning) {
        // Off the answer's stream, which stays the answer alone.
        streams.reasoningTo = stderr;
        streams.reasoning = mayDim(stderr) ? Reasoning::Dimmed : Reasoning::Plain;
    }
    return streams;
}

ZoCliPrinter::ZoCliPrinter(bool asJson, const Streams& streams)
    : json(asJson)
    , reasoning(streams.reasoning)
{
    out.file = streams.out;
    err.file = streams.err;
    // Points at a member of this object, so a copied printer would still write through the
    // original's stream.
    reasoningStream = streams.reasoningTo == streams.err ? &err : &out;
}

void ZoCliPrinter::write(Stream& stream, const QByteArray& bytes)
{
    if (bytes.isEmpty())
        return;
    if (&stream == &out && outError != 0)
        return;
    // Cleared so that an older errno is not taken for this failure. When none is set, EIO stands
    // in, because an outError of 0 means success.
    errno = 0;
    const std::size_t size = static_cast<std::size_t>(bytes.size());
    const bool written = std::fwrite(bytes.constData(), 1, size, stream.file) == size
        && std::fflush(stream.file) == 0;
    if (!written && &stream == &out)
        outError = errno != 0 ? errno : EIO;
    stream.lineOpen = !bytes.endsWith('\n');
    if (!stream.lineOpen)
        stream.last = Kind::None;
}

void ZoCliPrinter::piece(Stream& stream, Kind kind, const QByteArray& bytes)
{
    // Reasoning "hm" followed by answer "Yes" on one stream gives two lines; answer pieces "Ye"
    // and "s" join as "Yes".
    if (stream.lineOpen && stream.last != kind)
        write(stream, "\n");
    write(stream, bytes);
    if (stream.lineOpen)
        stream.last = kind;
}

void ZoCliPrinter::reasoningPiece(const QString& text)
{
    switch (reasoning) {
    case Reasoning::Hidden:
        return;
    case Reasoning::Dimmed:
        piece(*reasoningStream, Kind::Reasoning, kDim + text.toUtf8() + kUndim);
        return;
    case Reasoning::Thinking:
        // Later reasoning pieces stay silent until endAnswer() resets the flag.
        if (!thinkingShown)
            piece(*reasoningStream, Kind::Reasoning, QByteArrayLiteral("thinking\xe2\x80\xa6\n"));
        thinkingShown = true;
        return;
    case Reasoning::Plain:
        piece(*reasoningStream, Kind::Reasoning, text.toUtf8());
        return;
    }
}

void ZoCliPrinter::result(const QString& requestId, const QJsonObject& result, bool finished)
{
    if (json) {
        const QJsonObject line { { QStringLiteral("finished"), finished },
            { QStringLiteral("request_id"), requestId }, { QStringLiteral("result"), result } };
        write(out, compact(line) + '\n');
        return;
    }
    const QJsonObject data = result.value(QStringLiteral("data")).toObject();
    if (finished && ZoCliExitCode::isError(data))
        return; // said on stderr
    const QJsonValue thought = data.value(QStringLiteral("reasoning"));
    const QJsonValue content = data.value(QStringLiteral("content"));
    if (thought.isString())
        reasoningPiece(thought.toString());
    if (content.isString()) {
        // The answer's first text ends a reasoning line on stderr as well.
        if (reasoningStream != &out && err.last == Kind::Reasoning)
            write(err, "\n");
        piece(out, Kind::Answer, content.toString().toUtf8());
    } else if (!thought.isString() && !data.isEmpty()) {
        // Data with neither text is shown as JSON, on a line of its own, so an open answer line is
        // ended first.
        endAnswer();
        write(out, compact(data) + '\n');
    }
}

void ZoCliPrinter::endAnswer()
{
    if (out.lineOpen)
        write(out, "\n");
    if (err.lineOpen)
        write(err, "\n");
    thinkingShown = false;
}

void ZoCliPrinter::error(const QJsonObject& data, const QString& requestId)
{
    endAnswer();
    const QJsonValue code = data.value(QStringLiteral("code"));
    // Fixed notation without decimals prints 50301 as "50301", never with an exponent. A code that
    // is neither number nor string becomes "-".
    const QString codeText = code.isDouble()
        ? QString::number(code.toDouble(), 'f', 0)
        : (code.isString() ? code.toString() : QStringLiteral("-"));
    const QJsonValue msg = data.value(QStringLiteral("msg"));
    const QString msgText = msg.isString() ? msg.toString() : QString::fromUtf8(compact(data));
    write(err,
        QStringLiteral("zoai-chat: error %1: %2 (request %3)\n")
            .arg(codeText, msgText, requestId)
            .toUtf8());
}

void ZoCliPrinter::notice(const QString& text)
{
    endAnswer();
    write(err, QStringLiteral("zoai-chat: %1\n").arg(text).toUtf8());
}
