#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QJsonObject>
#include <QtCore/QString>
#include <cstdio>

/// zoai-chat's output. Text: the "content" of each result written as it arrives, nothing added
/// between pieces and one line end at the end of the answer; a result without "content" as one
/// line of JSON. JSON: one object per result, {"finished":...,"request_id":...,"result":...}.
/// Errors and notices go to stderr, after the answer's line is ended.
///
/// A model's reasoning comes in results whose data holds "reasoning" (text) instead of
/// "content". It is never part of the answer's text: on a terminal it is shown dimmed (or as one
/// "thinking…" line where the terminal cannot dim), on its own lines before the answer; off a
/// terminal it is left out, unless asked for, and then written to stderr.
class ZoCliPrinter
{
public:
    enum class Reasoning {
        Hidden,
        Dimmed, ///< the text, dimmed
        Thinking, ///< one "thinking…" line per answer instead of the text
        Plain, ///< the text as it is
    };
    struct Streams
    {
        std::FILE* out = stdout;
        std::FILE* err = stderr;
        Reasoning reasoning = Reasoning::Hidden;
        std::FILE* reasoningTo = stdout; ///< out or err
    };

    /// What the program's own streams take: stdout and stderr, each looked at for a terminal,
    /// and NO_COLOR and TERM for whether it may dim text. showReasoning: also off a terminal.
    static Streams standardStreams(bool showReasoning);

    ZoCliPrinter(bool json, const Streams& streams);

    void result(const QString& requestId, const QJsonObject& result, bool finished);
    /// Ends the answer's line if text was written without a line end.
    void endAnswer();
    /// "zoai-chat: error CODE: MSG (request ID)" for an error object of a final result.
    void error(const QJsonObject& data, const QString& requestId);
    /// "zoai-chat: TEXT", for what the program itself has to say.
    void notice(const QString& text);

    /// Whether writing the answer failed (a closed pipe, a full disk): nothing more is written
    /// to it. outputError() is the system's error number.
    bool outputFailed() const { return outError != 0; }
    int outputError() const { return outError; }

private:
    enum class Kind { None, Reasoning, Answer };
    struct Stream
    {
        std::FILE* file = nullptr;
        bool lineOpen = false;
        Kind last = Kind::None; ///< what the open line holds
    };

    void write(Stream& stream, const QByteArray& bytes);
    /// Text of kind on stream; a line of the other kind is ended first.
    void piece(Stream& stream, Kind kind, const QByteArray& bytes);
    void reasoningPiece(const QString& text);

    bool json;
    Reasoning reasoning;
    Stream out;
    Stream err;
    Stream* reasoningStream;
    bool thinkingShown = false;
    int outError = 0;
};
