#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QJsonObject>
#include <QtCore/QString>

/// zoai-chat's output. Text: the "content" of each result written as it arrives, nothing added
/// between pieces and one line end at the end of the answer; a result without "content" as one
/// line of JSON. JSON: one object per result, {"finished":...,"request_id":...,"result":...}.
/// Errors and notices go to stderr, after the answer's line is ended.
class ZoCliPrinter
{
public:
    explicit ZoCliPrinter(bool json);

    void result(const QString& requestId, const QJsonObject& result, bool finished);
    /// Ends the answer's line if text was written without a line end.
    void endAnswer();
    /// "zoai-chat: error CODE: MSG (request ID)" for an error object of a final result.
    void error(const QJsonObject& data, const QString& requestId);
    /// "zoai-chat: TEXT", for what the program itself has to say.
    void notice(const QString& text);
    void prompt();

private:
    void out(const QByteArray& bytes);

    bool json;
    bool lineOpen = false;
};
