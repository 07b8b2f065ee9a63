/*
 * Refuses request values that could break header lines, the path or the body, and words the
 * reason. The engine runs checkJsonValue and checkHeaderValues on the raw caller values first,
 * because packing serialises them; checkHeaderSet then looks at the packed headers, and
 * checkApiPath at the resolved path of an HTTP request. A check stops at the first violation it
 * meets and keeps no state between calls.
 */
#include "engine/requestchecks.h"

#include "host/zocmc.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>
#include <QtCore/QStringList>
#include <cstring>
#include <vector>

namespace ZoAiChat {

namespace {

// A caller's text as it may appear in a refusal: control characters written as \xNN, and not
// longer than a log line should be.
QString shown(const QString& text)
{
    // The cut is made before escaping, so 64 control characters grow to 256 in the output, four
    // for each: a line feed becomes \x0a.
    constexpr int kShownChars = 64;
    QString out;
    for (const QChar c : text.left(kShownChars)) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            out += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        else
            out += c;
    }
    if (text.size() > kShownChars)
        out += QStringLiteral("...");
    return out;
}

bool splitsLine(const QString& value)
{
    for (const QChar c : value) {
        const ushort u = c.unicode();
        if (u == '\r' || u == '\n' || u == 0)
            return true;
    }
    return false;
}

bool splitsLine(const std::string& value)
{
    // The length 3 keeps the NUL in the search set; built from the bare literal, the string would
    // end before it and a value with NUL would pass.
    return value.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

QString holdsLineBreak(const QString& what)
{
    return what + QStringLiteral(" holds CR, LF or NUL");
}

// The client sets these itself, or the transport does; a caller's value would let one request
// become two, move it to another host, or pass the caller off as the user.
bool isClientsOwnHeader(const QString& name)
{
    static const QStringList names { QStringLiteral("host"), QStringLiteral("content-length"),
        QStringLiteral("transfer-encoding"), QStringLiteral("connection"), QStringLiteral("cookie"),
        QStringLiteral("authorization") };
    return names.contains(name, Qt::CaseInsensitive);
}

// Lower bound of the compact JSON size of a scalar; strings are counted by their UTF-16 units,
// which never outnumber their UTF-8 bytes.
qint64 scalarBytes(const QJsonValue& value)
{
    switch (value.type()) {
    case QJsonValue::String:
        return value.toString().size() + 2;
    case QJsonValue::Bool:
        return value.toBool() ? 4 : 5;
    case QJsonValue::Null:
        return 4;
    // A number has at least one digit, so 1 never overstates it; overstating could refuse data
    // that fits the limit.
    default:
        return 1;
    }
}

} // namespace

qint64 maxRequestBodyBytes()
{
    bool ok = false;
    const qint64 limit
        = zort::zocmc::value(QStringLiteral("AiChatClient"), QStringLiteral("maxRequestBodyBytes"))
              .trimmed()
              .toLongLong(&ok);
    return ok && limit > 0 ? limit : kDefaultMaxBodyBytes;
}

QString checkJsonValue(const QJsonValue& value, const char* name, int maxDepth, qint64 maxBytes)
{
    // One frame per open container: the container and the position of its next child.
    struct Frame
    {
        QJsonObject object;
        QJsonArray array;
        bool isObject = false;
        int next = 0;
    };
    const QString what = QStringLiteral("\"%1\"").arg(QLatin1String(name));
    const auto tooDeep = [&]() -> QString {
        return what + QStringLiteral(" is nested deeper than %1 levels").arg(maxDepth);
    };
    const auto tooLarge = [&]() -> QString {
        return what
            + QStringLiteral(" is larger than the request body limit of %1 bytes").arg(maxBytes);
    };

    qint64 bytes = 0;
    // The path from the root to the container being walked, so its size is the current depth. For
    // {"a":[1,2]} bytes goes 2, 6 with the key, 8 with the array, then 9, 10 for the comma and 11,
    // the exact length of the text.
    std::vector<Frame> open;
    // Enters a value: containers are opened, scalars only counted.
    const auto enter = [&](const QJsonValue& v) {
        if (v.isObject() || v.isArray()) {
            Frame frame;
            frame.isObject = v.isObject();
            if (frame.isObject)
                frame.object = v.toObject();
            else
                frame.array = v.toArray();
            open.push_back(std::move(frame));
            bytes += 2;
        } else {
            bytes += scalarBytes(v);
        }
    };
    enter(value);
    while (!open.empty()) {
        // Tested before a new container's children are read, so open never holds more than
        // maxDepth + 1 frames: with a limit of 1024, the 1025th nested container is refused.
        if (int(open.size()) > maxDepth)
            return tooDeep();
        if (maxBytes >= 0 && bytes > maxBytes)
            return tooLarge();
        Frame& top = open.back();
        const int count = top.isObject ? top.object.size() : top.array.size();
        if (top.next >= count) {
            open.pop_back();
            continue;
        }
        // Advanced before the child is entered, so the walk resumes at the next sibling once the
        // child is popped. enter may reallocate open, so top must not be used after it.
        const int index = top.next++;
        if (index > 0)
            bytes += 1; // the comma
        if (top.isObject) {
            const auto member = top.object.constBegin() + index;
            bytes += member.key().size() + 3; // quotes and colon
            const QJsonValue child = member.value();
            enter(child);
        } else {
            const QJsonValue child = top.array.at(index);
            enter(child);
        }
    }
    // The loop tests the size again after each child, so only a scalar root, which never enters
    // the loop, can still exceed the limit here.
    if (maxBytes >= 0 && bytes > maxBytes)
        return tooLarge();
    return QString();
}

QString checkHeaderValues(const char* eventType, const QJsonValue& params)
{
    if (eventType && splitsLine(QString::fromUtf8(eventType)))
        return holdsLineBreak(QStringLiteral("the event type"));
    for (const char* key : { "request_id", "component", "api_ver" }) {
        if (splitsLine(params[QLatin1String(key)].toString()))
            return holdsLineBreak(QStringLiteral("\"%1\"").arg(QLatin1String(key)));
    }
    const QJsonObject extra = params[QLatin1String("api_header")].toObject();
    for (auto it = extra.constBegin(); it != extra.constEnd(); ++it) {
        const QString name = it.key();
        if (name.isEmpty())
            continue;
        // Comes before the tests below so that their messages can quote the name as it is: a token
        // has no control characters.
        if (!isHttpToken(name.toUtf8()))
            return QStringLiteral("\"api_header\" name [%1] is not an HTTP token").arg(shown(name));
        if (isClientsOwnHeader(name))
            return QStringLiteral("\"api_header\" [%1] is set by the client only").arg(name);
        // Numbers and flags become their decimal text, objects and arrays empty text.
        if (it.value().isString() && splitsLine(it.value().toString()))
            return holdsLineBreak(QStringLiteral("\"api_header\" [%1]").arg(name));
    }
    return QString();
}

QString checkHeaderSet(const HeaderSet& header)
{
    for (const auto& entry : header) {
        const QByteArray name = QByteArray::fromStdString(entry.first);
        if (!isHttpToken(name))
            return QStringLiteral("header name [%1] is not an HTTP token")
                .arg(shown(QString::fromUtf8(name)));
        if (splitsLine(entry.second))
            return holdsLineBreak(QStringLiteral("header [%1]").arg(QString::fromUtf8(name)));
    }
    return QString();
}

QString checkApiPath(const QString& path)
{
    const QLatin1String what("\"api_path\"");
    if (!path.startsWith(QLatin1Char('/')))
        return what + QStringLiteral(" must start with \"/\"");
    // A URL reference that starts with "//" names a host next, so "//other/x" would leave the base
    // URL's host.
    if (path.startsWith(QLatin1String("//")))
        return what + QStringLiteral(" starts with \"//\"");
    if (path.contains(QLatin1Char('@')))
        return what + QStringLiteral(" holds \"@\"");
    if (path.contains(QLatin1Char('\\')))
        return what + QStringLiteral(" holds a backslash");
    if (splitsLine(path))
        return holdsLineBreak(what);

    // Only the part before the first "?" or "#" has segments to count: "/a?b=/../.." is cut to
    // "/a".
    int end = path.size();
    for (const QLatin1Char stop : { QLatin1Char('?'), QLatin1Char('#') }) {
        const int at = path.indexOf(stop);
        if (at >= 0 && at < end)
            end = at;
    }
    // Depth below the base path, tested at every ".." and not just at the end: "/../a" would end
    // at 0, yet its first step already climbs out. "/a/../b" runs 1, 0, 1 and passes.
    int depth = 0;
    const QStringList segments = path.left(end).split(QLatin1Char('/'));
    // The first segment is the empty text before the leading "/".
    for (int i = 1; i < segments.size(); ++i) {
        // Decoded on a copy and for the comparison only: "%2E." counts as "..", while the path
        // itself stays as given.
        const QString segment
            = QString(segments[i])
                  .replace(QLatin1String("%2e"), QLatin1String("."), Qt::CaseInsensitive);
        if (segment == QLatin1String("..")) {
            if (--depth < 0)
                return what + QStringLiteral(" climbs above the base path");
        } else if (!segment.isEmpty() && segment != QLatin1String(".")) {
            ++depth;
        }
    }
    return QString();
}

bool splitsHeaderLine(const QString& value)
{
    return splitsLine(value);
}

bool isHttpToken(const QByteArray& name)
{
    if (name.isEmpty())
        return false;
    for (const char c : name) {
        // Plain ASCII ranges: a byte of a non-ASCII UTF-8 character is neither in them nor in the
        // list below, so such a name is refused.
        const bool alnum
            = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        // strchr also finds the terminating NUL, which is no token character.
        if (!alnum && (c == '\0' || !std::strchr("!#$%&'*+-.^_`|~", c)))
            return false;
    }
    return true;
}

} // namespace ZoAiChat
