#include "common/zoailog.h"

#include <QtCore/QLatin1String>
#include <charconv>

namespace {

/// The decimal digits of a count, held here so that a line takes them without a string of their
/// own.
class Digits
{
public:
    explicit Digits(qint64 value)
        : end(std::to_chars(text, text + sizeof text, value).ptr)
    { }
    QLatin1String latin1() const { return QLatin1String(text, int(end - text)); }

private:
    char text[24]; // the 19 digits of a qint64 and its sign
    const char* end;
};

// The info line of a body: its length in its place, made in one pass.
void writeLengthLine(
    const QString& category, const QString& before, qint64 bytes, const QString& after)
{
    ZoxLogger::writeInfo(
        category, before + Digits(bytes).latin1() + QLatin1String(" bytes") + after);
}

} // namespace

namespace ZoAiChat {

const QString& logCategory()
{
    static const QString category = QStringLiteral("ZoAiChatClient");
    return category;
}

QString bodyLength(qint64 bytes)
{
    return Digits(bytes).latin1() + QLatin1String(" bytes");
}

QString boundedBody(const QByteArray& body)
{
    if (body.size() <= kLoggedBodyBytes)
        return QString::fromUtf8(body);
    return QString::fromUtf8(body.left(kLoggedBodyBytes)) + QStringLiteral("... (")
        + bodyLength(body.size()) + QStringLiteral(")");
}

void writeBodyLine(
    const QString& category, const QString& before, const QByteArray& body, const QString& after)
{
    writeLengthLine(category, before, body.size(), after);
    if (ZoxLogger::isDebugEnabled())
        ZoxLogger::writeDebug(category, before + boundedBody(body) + after);
}

void writeBodyLine(const QString& category, const QString& before, qint64 bytes,
    const std::function<QByteArray()>& body, const QString& after)
{
    writeLengthLine(category, before, bytes, after);
    if (ZoxLogger::isDebugEnabled())
        ZoxLogger::writeDebug(category, before + boundedBody(body()) + after);
}

} // namespace ZoAiChat
