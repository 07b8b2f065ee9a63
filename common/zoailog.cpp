/*
 * Builds the text that stands in for a body in log lines: its length at info level, a bounded
 * piece of it at debug level.
 */
#include "common/zoailog.h"

namespace ZoAiChat {

const QString& logCategory()
{
    static const QString category = QStringLiteral("ZoAiChatClient");
    return category;
}

QString bodyLength(qint64 bytes)
{
    return QString::number(bytes) + QStringLiteral(" bytes");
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
    // The info level is not tested here, because ZOAI_LOG_BODY has tested it before evaluating the
    // arguments.
    ZoxLogger::writeInfo(category, before + bodyLength(body.size()) + after);
    if (ZoxLogger::isDebugEnabled())
        ZoxLogger::writeDebug(category, before + boundedBody(body) + after);
}

} // namespace ZoAiChat
