#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QMap>

namespace zoai::test {

/// One request as a loopback test server read it.
struct ParsedHttpRequest
{
    QByteArray method;
    QByteArray target; ///< path and query as sent
    /// Header names lower-cased; of repeated names the last wins.
    QMap<QByteArray, QByteArray> headers;
    QByteArray body;

    QByteArray header(const char* name) const { return headers.value(QByteArray(name).toLower()); }
    bool hasHeader(const char* name) const { return headers.contains(QByteArray(name).toLower()); }
};

/// Reads the request at the start of bytes: its head and the body its Content-Length announces.
/// False while it has not all arrived.
inline bool parseHttpRequest(const QByteArray& bytes, ParsedHttpRequest& request)
{
    const int end = bytes.indexOf("\r\n\r\n");
    if (end < 0)
        return false;
    ParsedHttpRequest read;
    const QList<QByteArray> lines = bytes.left(end).split('\n');
    const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
    read.method = first.value(0);
    read.target = first.value(1);
    for (int i = 1; i < lines.size(); ++i) {
        const int colon = lines[i].indexOf(':');
        if (colon > 0)
            read.headers.insert(
                lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
    }
    const int length = read.header("Content-Length").toInt();
    if (bytes.size() < end + 4 + length)
        return false;
    read.body = bytes.mid(end + 4, length);
    request = read;
    return true;
}

} // namespace zoai::test
