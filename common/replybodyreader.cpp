/*
 * Pulls a reply's body through the decoder one piece at a time. The first read() checks the header
 * block and the coding; after that each call drains the decoder before it takes more raw bytes
 * from the reply. A refusal from any stage is kept in failure, and later calls return Failed at
 * once.
 */
#include "common/replybodyreader.h"

namespace ZoAiChat {

QString headerBlockRefusal(const QList<QNetworkReply::RawHeaderPair>& headers)
{
    qint64 bytes = 0;
    int lines = 0;
    for (const QNetworkReply::RawHeaderPair& pair : headers) {
        // Qt's transport joins repeated Set-Cookie fields with line ends: each is a line of its
        // own.
        lines += 1 + int(pair.second.count('\n'));
        bytes += pair.first.size() + pair.second.size() + 4;
    }
    return headerBlockRefusal(lines, bytes);
}

QString headerBlockRefusal(int lines, qint64 bytes)
{
    // Exactly kMaxReplyHeaderLines lines still pass; the byte bound below is inclusive too.
    if (lines > kMaxReplyHeaderLines)
        return QStringLiteral("reply header block of more than %1 lines").arg(kMaxReplyHeaderLines);
    if (bytes > kMaxReplyHeaderBytes)
        return QStringLiteral("reply header block of more than %1 bytes").arg(kMaxReplyHeaderBytes);
    return QString();
}

bool ReplyBodyReader::checkHead(const QNetworkReply* reply)
{
    checked = true;
    failure = headerBlockRefusal(reply->rawHeaderPairs());
    if (!failure.isEmpty())
        return false;
    return decoder.setEncoding(reply->rawHeader(QByteArrayLiteral("Content-Encoding")), &failure);
}

ReplyBodyReader::Step ReplyBodyReader::read(
    QNetworkReply* reply, QByteArray& out, int max, bool finished)
{
    out.clear();
    if (!failure.isEmpty())
        return Step::Failed;
    if (!checked && !checkHead(reply))
        return Step::Failed;
    for (;;) {
        // Asked before the reply is read, because feed() may be called only once the decoder has
        // answered NeedInput.
        switch (decoder.take(out, max)) {
        case ContentDecoder::Step::Output:
            return Step::Output;
        case ContentDecoder::Step::Failed:
            failure = decoder.error();
            return Step::Failed;
        case ContentDecoder::Step::NeedInput:
            break;
        }
        // One piece of raw bytes at a time: the decoder holds no more than that.
        const QByteArray piece = reply->read(max);
        if (!piece.isEmpty()) {
            raw += piece.size();
            decoder.feed(piece);
            continue;
        }
        // An empty read alone does not end the body: the reply must have finished and hold no more
        // bytes.
        if (!finished || reply->bytesAvailable() > 0)
            return Step::Wait;
        // Catches a compressed body that was cut short, which would otherwise look like a normal
        // end.
        if (!decoder.finish()) {
            failure = decoder.error();
            return Step::Failed;
        }
        return Step::End;
    }
}

} // namespace ZoAiChat
