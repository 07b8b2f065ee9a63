#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QString>

namespace ZoAiChat {

/// The most of a body that an error text quotes: enough to see what came back, never the body.
constexpr int kQuotedDataBytes = 4096;

/// data as an error text quotes it: whole when it has at most kQuotedDataBytes, else cut there
/// (before a character that would be split) and ending in "... (cut, <size> bytes)".
QString quotedData(const QByteArray& data);

/// An error text of the form "... data: [<quoted data>]" (the client's 60003, 60004, 60006 and
/// 60008 texts) with the quote replaced by its size, "data: [<size> bytes]", as the log shows a
/// body at the info level: the error's own text stays, what the answer held goes. The size is
/// the whole data's, also for a quote that was cut. A text without "data: [" is kept as it is.
QString withQuotedDataAsSize(const QString& msg);

} // namespace ZoAiChat
