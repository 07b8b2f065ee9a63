#pragma once

#include "host/zoxlogger.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

// The library's one way to write a log line, through the host logger. The text argument is an
// expression that builds the line; it is evaluated only when lines of that level are written (or
// captured) at all, so nothing is formatted for a level that is off. Warnings are built every
// time: they are rare, and the host logger writes them at once.
//
//   ZOAI_LOG_INFO(QStringLiteral("ZoAiChatClientImpl::request request_id: [") + id + ...);
//
// Lines go to the category "ZoAiChatClient", the _IN forms to the one given ("pelwork").

namespace ZoAiChat {

/// "ZoAiChatClient": the category of every line of the library but the push registration's.
const QString& logCategory();

/// Lines that would carry a question, an answer or the plain text of a body. Such bodies hold
/// what the user wrote and what the service answered, and may be large: at the info level a line
/// shows the body's length in its place; only the debug level (off unless the host profile asks
/// for it) shows the body itself, and then at most kLoggedBodyBytes of it.
constexpr int kLoggedBodyBytes = 8192;

/// A body's place in an info line: "<length> bytes".
QString bodyLength(qint64 bytes);
/// At most kLoggedBodyBytes of body as text; a longer body ends in "... (<length> bytes)".
QString boundedBody(const QByteArray& body);
/// Writes before + bodyLength(body) + after at the info level and, while debug lines are on,
/// before + boundedBody(body) + after at the debug level. Through ZOAI_LOG_BODY.
void writeBodyLine(
    const QString& category, const QString& before, const QByteArray& body, const QString& after);

} // namespace ZoAiChat

#define ZOAI_LOG_INFO_IN(category, ...)                                                            \
    do {                                                                                           \
        if (ZoxLogger::isInfoEnabled())                                                            \
            ZoxLogger::writeInfo((category), (__VA_ARGS__));                                       \
    } while (false)
#define ZOAI_LOG_INFO(...) ZOAI_LOG_INFO_IN(::ZoAiChat::logCategory(), __VA_ARGS__)
#define ZOAI_LOG_WARNING(...) ZoxLogger::writeWarning(::ZoAiChat::logCategory(), (__VA_ARGS__))
/// A line that carries a body (see writeBodyLine): ZOAI_LOG_BODY(before, body, after).
#define ZOAI_LOG_BODY(before, body, after)                                                         \
    do {                                                                                           \
        if (ZoxLogger::isInfoEnabled())                                                            \
            ::ZoAiChat::writeBodyLine(::ZoAiChat::logCategory(), (before), (body), (after));       \
    } while (false)
