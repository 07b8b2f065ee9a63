#pragma once

#include "common/contentdecoder.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtNetwork/QNetworkReply>

namespace ZoAiChat {

/// The most a reply's header block may hold: its lines (a repeated name counts once per line
/// where the transport keeps them apart) and their bytes, names, values and line ends together.
/// Beyond either the reply is refused.
constexpr int kMaxReplyHeaderLines = 256;
constexpr int kMaxReplyHeaderBytes = 64 * 1024;
/// Raw bytes a reply may buffer before its transport stops reading from the network until they
/// have been read (QNetworkReply::setReadBufferSize).
constexpr qint64 kReplyReadBufferBytes = qint64(256) * 1024;
/// The network error code of every refusal of a reply's content (its headers, its coding, a
/// unit beyond the limit): the reply broke what the client can take.
constexpr int kRefusedReplyError = QNetworkReply::ProtocolFailure;

/// Why a reply's header block is refused (its lines or bytes beyond the bounds above); empty when
/// it is not.
QString headerBlockRefusal(const QList<QNetworkReply::RawHeaderPair>& headers);
/// The same for a block of lines lines and bytes bytes.
QString headerBlockRefusal(int lines, qint64 bytes);

/// Reads the body of one reply in pieces of a bounded size, decoded as its Content-Encoding says
/// (ContentDecoder): however large the body is, or however far it inflates, a piece is at most
/// the size asked for, and nothing else waits here but one piece of raw bytes. The reply's header
/// block and coding are checked before its first byte is read.
///
/// Owned by the handlers of one reply, on the reply's thread.
class ReplyBodyReader
{
public:
    enum class Step {
        Output, ///< out holds a piece of the body
        Wait, ///< nothing more until the reply has more bytes
        End, ///< the reply has finished and its whole body has been read
        Failed, ///< the reply is refused (see error())
    };

    /// Reads at most max bytes of the body into out (replacing what it held). finished: the reply
    /// has finished (its finished signal has been seen), so no more bytes will come once those
    /// it holds have been read.
    Step read(QNetworkReply* reply, QByteArray& out, int max, bool finished);
    const QString& error() const { return failure; }
    /// Raw bytes taken from the reply so far.
    qint64 rawBytes() const { return raw; }

private:
    bool checkHead(const QNetworkReply* reply);

    ContentDecoder decoder;
    bool checked = false;
    qint64 raw = 0;
    QString failure;
};

} // namespace ZoAiChat
