#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QString>

/// Log lines that would carry a question, an answer or the plain text of a body. Such bodies hold
/// what the user wrote and what the service answered, and may be large: at the info level a line
/// shows the body's length in its place; only the debug level (off unless the host profile asks
/// for it) shows the body itself, and then at most kLoggedBodyBytes of it.
namespace ZoAiChat {

constexpr int kLoggedBodyBytes = 8192;

/// A body's place in an info line: "<length> bytes".
QString bodyLength(qint64 bytes);
/// At most kLoggedBodyBytes of body as text; a longer body ends in "... (<length> bytes)".
QString boundedBody(const QByteArray& body);
/// Writes before + bodyLength(body) + after at the info level and, while debug lines are on,
/// before + boundedBody(body) + after at the debug level.
void writeBodyLine(
    const QString& category, const QString& before, const QByteArray& body, const QString& after);

} // namespace ZoAiChat
