/*
 * Defines the client's error texts and builds the {"code", "msg"} objects that carry them.
 * makeError stores msg as it stands, so a pattern needs its %n markers filled beforehand.
 */
#include "common/zoaierrors.h"

namespace ZoAiChat {
namespace ErrorText {
const char* const NotConnected = "The user is not connected to the server";
const char* const WaitTimeout = "wait response timeout";
const char* const InvalidHttp = "use HTTP but method or path is invalid";
const char* const RsaEncode = "rsa encode param error";
const char* const AesEncode = "aes encode data error";
const char* const DecryptFailure = "decrypt failure";
const char* const RequestReplaced = "request replaced by a newer request with the same request_id";
const char* const InvalidJsonPattern = "err: [%1] status: [%2] data: [%3]";
// arg() fills the lowest number first, so the status is the first argument although it is printed
// after the error pair.
const char* const HttpTransportPattern = "err: [%2: %3] status: [%1] data: [%4]";
const char* const ReplyEnded = "reply ended before its final section";
const char* const AnswerTooLarge = "answer too large: a unit of more than %1 bytes";
} // namespace ErrorText
} // namespace ZoAiChat

QJsonObject makeError(int code, const char* msg)
{
    return makeError(code, QString::fromUtf8(msg));
}

QJsonObject makeError(int code, const QString& msg)
{
    return QJsonObject { { QStringLiteral("code"), code }, { QStringLiteral("msg"), msg } };
}

const QJsonObject& waitResponseTimeoutError()
{
    // Built on the first call, by one thread even if several race for it; all callers then share
    // this object by reference.
    static const QJsonObject error
        = makeError(ZoAiChat::ErrorCode::WaitTimeout, ZoAiChat::ErrorText::WaitTimeout);
    return error;
}

const QJsonObject& notConnectedError()
{
    static const QJsonObject error
        = makeError(ZoAiChat::ErrorCode::NotConnected, ZoAiChat::ErrorText::NotConnected);
    return error;
}
