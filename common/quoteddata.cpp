/*
 * Shortens body data for error texts and later reduces such a quote to its size. The two functions
 * share the marker strings, so the size written into a cut quote can be read back from it.
 */
#include "common/quoteddata.h"

namespace ZoAiChat {

namespace {

const QString kDataOpen = QStringLiteral("data: [");
const QString kCutOpen = QStringLiteral("... (cut, ");
const QString kCutClose = QStringLiteral(" bytes)");

} // namespace

QString quotedData(const QByteArray& data)
{
    if (data.size() <= kQuotedDataBytes)
        return QString::fromUtf8(data);
    // Back to the first byte of a character: a continuation byte is 10xxxxxx.
    int end = kQuotedDataBytes;
    // With a three-byte character at 4095 to 4097, data[4096] is a continuation byte, so end moves
    // to 4095 and the character is left out whole.
    while (end > 0 && (static_cast<unsigned char>(data[end]) & 0xC0) == 0x80)
        --end;
    return QString::fromUtf8(data.constData(), end) + kCutOpen + QString::number(data.size())
        + kCutClose;
}

QString withQuotedDataAsSize(const QString& msg)
{
    const int open = msg.indexOf(kDataOpen);
    if (open < 0)
        return msg;
    const int from = open + kDataOpen.size();
    // The quote runs to the text's last "]": the pattern ends with it.
    const int close = msg.endsWith(QLatin1Char(']')) ? msg.size() - 1 : msg.size();
    const QString quote = msg.mid(from, qMax(0, close - from));
    qint64 size = quote.toUtf8().size();
    if (quote.endsWith(kCutClose)) {
        // The last marker counts, since the body itself may contain the same text. "... (cut, 5000
        // bytes)" gives 5000; without a readable number the measured size stands.
        const int cut = quote.lastIndexOf(kCutOpen);
        bool ok = false;
        const qint64 whole = cut < 0
            ? 0
            : quote
                  .mid(cut + kCutOpen.size(),
                      quote.size() - cut - kCutOpen.size() - kCutClose.size())
                  .toLongLong(&ok);
        if (ok)
            size = whole;
    }
    return msg.left(from) + QString::number(size) + QStringLiteral(" bytes]");
}

} // namespace ZoAiChat
