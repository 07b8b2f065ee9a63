#pragma once

#include <QtCore/QString>
#include <QtCore/QtGlobal>
#include <string>

/// Internal: the text of one line of the host's log. Not exported.
///
///   2026-12-22T14:00:00.123Z 4242:4250 info zoai.engine: ZoAiChatClient ZoAiChatClientImpl::...
///
/// the time in UTC to the millisecond, the process and thread ids, the level (debug, info,
/// warning, critical, fatal), the Qt category, then the text. Line breaks inside the text become
/// the two characters "\n" (or "\r"), so that no text can forge a line of its own.
namespace ZoLogLine {

/// The line, with its line end.
std::string format(QtMsgType type, const char* category, const QString& text);
/// Appends the current time as "2026-12-22T14:00:00.123Z".
void appendTime(std::string& out);
const char* levelWord(QtMsgType type);

} // namespace ZoLogLine
