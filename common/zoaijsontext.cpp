#include "common/zoaijsontext.h"

#include "host/jsonhelper.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <cmath>

namespace ZoAiChat {

QString jsonText(const QJsonValue& value)
{
    if (value.isObject())
        return JsonHelper::convertQJsonToString(value.toObject());
    if (value.isArray())
        return QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
    // A scalar: its form inside a one-element array, without the brackets.
    const QByteArray text = QJsonDocument(QJsonArray { value }).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(text.mid(1, text.size() - 2));
}

namespace {

// The size of a value as Qt's compact JSON writer writes it, or -1 for a number whose form is
// left to the writer. Mirrors the writer's rules: strings as UTF-8 with \", \\, \b, \f, \n, \r
// and \t, other control characters and unpaired surrogates as \uXXXX; whole numbers in decimal.
qint64 stringSize(const QString& text)
{
    qint64 bytes = 2; // the quotes
    const ushort* unit = text.utf16();
    const ushort* const end = unit + text.size();
    while (unit != end) {
        const ushort u = *unit++;
        if (u < 0x80) {
            if (u == '"' || u == '\\' || u == '\b' || u == '\f' || u == '\n' || u == '\r'
                || u == '\t')
                bytes += 2;
            else if (u < 0x20)
                bytes += 6;
            else
                bytes += 1;
        } else if (u < 0x800) {
            bytes += 2;
        } else if (!QChar::isSurrogate(u)) {
            bytes += 3;
        } else if (QChar::isHighSurrogate(u) && unit != end && QChar::isLowSurrogate(*unit)) {
            ++unit;
            bytes += 4;
        } else {
            bytes += 6;
        }
    }
    return bytes;
}

qint64 numberSize(double d)
{
    if (!std::isfinite(d))
        return 4; // null
    // Whole numbers well inside a double's exact range are their decimal digits; anything else
    // (fractions, huge numbers, -0) is the writer's to spell.
    constexpr double kExact = 9007199254740992.0; // 2^53
    if (d != std::trunc(d) || std::fabs(d) >= kExact || (d == 0 && std::signbit(d)))
        return -1;
    qint64 whole = qint64(d);
    qint64 bytes = whole < 0 ? 2 : 1;
    if (whole < 0)
        whole = -whole;
    while (whole >= 10) {
        whole /= 10;
        ++bytes;
    }
    return bytes;
}

qint64 valueSize(const QJsonValue& value);

qint64 arraySize(const QJsonArray& array)
{
    qint64 bytes = 2 + (array.isEmpty() ? 0 : array.size() - 1);
    for (const QJsonValue& element : array) {
        const qint64 size = valueSize(element);
        if (size < 0)
            return -1;
        bytes += size;
    }
    return bytes;
}

qint64 objectSize(const QJsonObject& object)
{
    qint64 bytes = 2 + (object.isEmpty() ? 0 : object.size() - 1);
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        const qint64 size = valueSize(it.value());
        if (size < 0)
            return -1;
        bytes += stringSize(it.key()) + 1 + size; // the colon
    }
    return bytes;
}

qint64 valueSize(const QJsonValue& value)
{
    switch (value.type()) {
    case QJsonValue::Bool:
        return value.toBool() ? 4 : 5;
    case QJsonValue::Double:
        return numberSize(value.toDouble());
    case QJsonValue::String:
        return stringSize(value.toString());
    case QJsonValue::Array:
        return arraySize(value.toArray());
    case QJsonValue::Object:
        return objectSize(value.toObject());
    default:
        return 4; // null
    }
}

} // namespace

qint64 compactJsonSize(const QJsonObject& object)
{
    const qint64 size = objectSize(object);
    if (size >= 0)
        return size;
    return QJsonDocument(object).toJson(QJsonDocument::Compact).size();
}

} // namespace ZoAiChat
