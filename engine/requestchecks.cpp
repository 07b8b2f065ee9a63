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
    constexpr int kShownChars = 64;
    QString out;
    for (const QChar c : text.left(kShownChars)) {
        const ushort u = c.unicode();
        if (u < 0x20 || u == 0x7f)
            out += QStringLiteral("\\x%1").arg(u, 2, 16, QLatin1Char('0'));
        else if (u == 0x85 || u == 0x2028 || u == 0x2029)
            out += QStringLiteral("\\u%1").arg(u, 4, 16, QLatin1Char('0'));
        else
            out += c;
    }
    if (text.size() > kShownChars)
        out += QStringLiteral("...");
    return out;
}

// What in a header value could end its line, for the HTTP parser on the way or for a reader of the
// log: CR, LF and NUL, the other control characters (tab is the one a value may hold), and the
// line breaks of Unicode (NEL, LS, PS).
enum class ValueFault { None, LineBreak, Control };

bool isLineBreak(uint u)
{
    return u == '\r' || u == '\n' || u == 0;
}

bool isOtherControl(uint u)
{
    return (u < 0x20 && u != '\t') || u == 0x7f || u == 0x85 || u == 0x2028 || u == 0x2029;
}

// The worst fault of a value: a line break outweighs another control character.
ValueFault faultOf(const QString& value)
{
    ValueFault fault = ValueFault::None;
    for (const QChar c : value) {
        const ushort u = c.unicode();
        if (isLineBreak(u))
            return ValueFault::LineBreak;
        if (isOtherControl(u))
            fault = ValueFault::Control;
    }
    return fault;
}

// The same over UTF-8 bytes: NEL is C2 85, LS and PS are E2 80 A8 and E2 80 A9.
ValueFault faultOf(const std::string& value)
{
    ValueFault fault = ValueFault::None;
    const std::size_t size = value.size();
    for (std::size_t i = 0; i < size; ++i) {
        const auto b = static_cast<unsigned char>(value[i]);
        if (isLineBreak(b))
            return ValueFault::LineBreak;
        const bool nel
            = b == 0xc2 && i + 1 < size && static_cast<unsigned char>(value[i + 1]) == 0x85;
        const bool separator = b == 0xe2 && i + 2 < size
            && static_cast<unsigned char>(value[i + 1]) == 0x80
            && (static_cast<unsigned char>(value[i + 2]) == 0xa8
                || static_cast<unsigned char>(value[i + 2]) == 0xa9);
        if ((b < 0x80 && isOtherControl(b)) || nel || separator)
            fault = ValueFault::Control;
    }
    return fault;
}

// The refusal of a value with a fault, or the empty text.
QString refusalOf(ValueFault fault, const QString& what)
{
    switch (fault) {
    case ValueFault::LineBreak:
        return what + QStringLiteral(" holds CR, LF or NUL");
    case ValueFault::Control:
        return what + QStringLiteral(" holds a control character or line separator");
    default:
        return QString();
    }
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

QString checkJsonValue(
    const QJsonValue& value, const char* name, int maxDepth, qint64 maxBytes, qint64* counted)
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

    // Counted where the caller wants it, so that it holds the count however the walk ends.
    qint64 own = 0;
    qint64& bytes = counted ? *counted : own;
    bytes = 0;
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
    if (maxBytes >= 0 && bytes > maxBytes)
        return tooLarge();
    return QString();
}

QString checkHeaderValues(const char* eventType, const QJsonValue& params)
{
    if (eventType) {
        QString refusal
            = refusalOf(faultOf(QString::fromUtf8(eventType)), QStringLiteral("the event type"));
        if (!refusal.isEmpty())
            return refusal;
    }
    for (const char* key : { "request_id", "component", "api_ver" }) {
        QString refusal = refusalOf(faultOf(params[QLatin1String(key)].toString()),
            QStringLiteral("\"%1\"").arg(QLatin1String(key)));
        if (!refusal.isEmpty())
            return refusal;
    }
    const QJsonObject extra = params[QLatin1String("api_header")].toObject();
    for (auto it = extra.constBegin(); it != extra.constEnd(); ++it) {
        const QString name = it.key();
        if (name.isEmpty())
            continue;
        if (!isHttpToken(name.toUtf8()))
            return QStringLiteral("\"api_header\" name [%1] is not an HTTP token").arg(shown(name));
        if (isClientsOwnHeader(name))
            return QStringLiteral("\"api_header\" [%1] is set by the client only").arg(name);
        // Numbers and flags become their decimal text, objects and arrays empty text.
        if (!it.value().isString())
            continue;
        QString refusal = refusalOf(
            faultOf(it.value().toString()), QStringLiteral("\"api_header\" [%1]").arg(name));
        if (!refusal.isEmpty())
            return refusal;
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
        QString refusal = refusalOf(
            faultOf(entry.second), QStringLiteral("header [%1]").arg(QString::fromUtf8(name)));
        if (!refusal.isEmpty())
            return refusal;
    }
    return QString();
}

QString checkApiPath(const QString& path)
{
    const QLatin1String what("\"api_path\"");
    if (path.startsWith(QLatin1String("//")))
        return what + QStringLiteral(" starts with \"//\"");
    if (path.contains(QLatin1Char('@')))
        return what + QStringLiteral(" holds \"@\"");
    if (path.contains(QLatin1Char('\\')))
        return what + QStringLiteral(" holds a backslash");
    ValueFault fault = faultOf(path);
    // A path has no use for a tab either.
    if (fault == ValueFault::None && path.contains(QLatin1Char('\t')))
        fault = ValueFault::Control;
    if (fault != ValueFault::None)
        return refusalOf(fault, what);

    int end = path.size();
    for (const QLatin1Char stop : { QLatin1Char('?'), QLatin1Char('#') }) {
        const int at = path.indexOf(stop);
        if (at >= 0 && at < end)
            end = at;
    }
    const QStringList segments = path.left(end).split(QLatin1Char('/'));
    // Joined to the base after a "/", a first segment with a colon would still read as a scheme
    // wherever the path stands alone (an empty base).
    if (!path.startsWith(QLatin1Char('/')) && segments.first().contains(QLatin1Char(':')))
        return what + QStringLiteral(" is a whole url, not a path");
    int depth = 0;
    for (const QString& raw : segments) {
        // A server that decodes the path before it routes it would see these as a separator, a
        // backslash or, decoded once more, a dot segment.
        for (const QLatin1String encoded :
            { QLatin1String("%2f"), QLatin1String("%5c"), QLatin1String("%25") }) {
            if (raw.contains(encoded, Qt::CaseInsensitive))
                return what + QStringLiteral(" holds an encoded \"/\", \"\\\" or \"%\"");
        }
        const QString segment
            = QString(raw).replace(QLatin1String("%2e"), QLatin1String("."), Qt::CaseInsensitive);
        if (segment == QLatin1String("..")) {
            if (--depth < 0)
                return what + QStringLiteral(" climbs above the base path");
        } else if (!segment.isEmpty() && segment != QLatin1String(".")) {
            ++depth;
        }
    }
    return QString();
}

QString joinBaseAndPath(const QString& base, const QString& apiPath)
{
    QString path = apiPath;
    if (path.startsWith(QLatin1Char('/')))
        path.remove(0, 1);
    // Without a base the path stands alone; as a relative reference it can never name a host.
    QString joined = base;
    while (joined.endsWith(QLatin1Char('/')))
        joined.chop(1);
    return joined + QLatin1Char('/') + path;
}

bool isSameApiPath(const QString& apiPath, const QString& known)
{
    const auto bare = [](const QString& p) {
        return p.startsWith(QLatin1Char('/')) ? p.mid(1) : p;
    };
    return bare(apiPath) == bare(known);
}

bool isUnsafeHeaderValue(const QString& value)
{
    return faultOf(value) != ValueFault::None;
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
