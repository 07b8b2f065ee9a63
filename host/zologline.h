#pragma once

#include <QtCore/QString>
#include <QtCore/QtGlobal>
#include <cstddef>
#include <string>

/// Internal: the text of one line of the host's log. Not exported.
///
///   2026-12-22T14:00:00.123Z 4242:4250 info zoai.engine: ZoAiChatClient ZoAiChatClientImpl::...
///
/// the time in UTC to the millisecond, the process and thread ids, the level (debug, info,
/// warning, critical, fatal), the Qt category, then the text in UTF-8. Line breaks inside the
/// text become the two characters "\n" (or "\r"), so that no text can forge a line of its own.
namespace ZoLogLine {

/// One line, with its line end, made in one pass over the text: in place while it fits (the
/// lines of the info level do), on the heap beyond. Neither copied nor moved: its bytes may be
/// inside it.
class Line
{
public:
    Line(QtMsgType type, const char* category, const QString& text);
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;

    const char* data() const { return bytes; }
    std::size_t size() const { return length; }

private:
    char local[1024];
    std::string heap; // a line that needs more room than local
    const char* bytes = local;
    std::size_t length = 0;
};

/// The line, with its line end, as a string.
std::string format(QtMsgType type, const char* category, const QString& text);
/// Appends the current time as "2026-12-22T14:00:00.123Z".
void appendTime(std::string& out);
const char* levelWord(QtMsgType type);

} // namespace ZoLogLine
