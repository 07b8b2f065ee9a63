#pragma once

#include <QtCore/QJsonObject>
#include <QtCore/QString>

/// Client-side error codes. Each travels as {"code": code, "msg": text}.
namespace ZoAiChat {
namespace ErrorCode {
constexpr int NotConnected = 401; ///< no agent, or timed out before the hand-over
constexpr int WaitTimeout = 500; ///< long connection: timed out after the hand-over
constexpr int InvalidJson = 60003; ///< HTTP answer (or its decrypted data) is not JSON
constexpr int DecryptFailed = 60004; ///< HTTP answer data cannot be decrypted
constexpr int InvalidHttp = 60005; ///< use_http with a bad method or path
/// A caller value that is unsafe to send (same code as InvalidHttp, with a text naming the value)
constexpr int InvalidRequest = 60005;
/// HTTP transport error without a status, or a reply that ended before the request's final
/// section (its status filled)
constexpr int HttpTransport = 60006;
constexpr int HttpTimeout = 60007; ///< HTTP: timed out
constexpr int KeyUnavailable = 60008; ///< the key manager could not obtain an RSA key
constexpr int RsaEncode = 60009; ///< RSA encryption of the key parameter failed
constexpr int AesEncode = 60010; ///< AES encryption of the body failed
constexpr int RequestReplaced = 60011; ///< a newer request took over the request id in flight
} // namespace ErrorCode

namespace ErrorText {
extern const char* const NotConnected; ///< "The user is not connected to the server"
extern const char* const WaitTimeout; ///< "wait response timeout" (500 and 60007)
extern const char* const InvalidHttp; ///< "use HTTP but method or path is invalid"
extern const char* const RsaEncode; ///< "rsa encode param error"
extern const char* const AesEncode; ///< "aes encode data error"
extern const char* const DecryptFailure; ///< "decrypt failure", first value of the 60004 text
/// "request replaced by a newer request with the same request_id" (60011).
extern const char* const RequestReplaced;
/// "err: [%1] status: [%2] data: [%3]" (60003, 60004): parser error, HTTP status, answer text.
extern const char* const InvalidJsonPattern;
/// "err: [%2: %3] status: [%1] data: [%4]" (60006).
extern const char* const HttpTransportPattern;
/// "reply ended before its final section": the %3 of a 60006 whose reply ended (cleanly or with a
/// network error after its status) while the request still waited for it.
extern const char* const ReplyEnded;
/// "answer too large: a unit of more than %1 bytes": the %3 of a 60006 whose reply brought a unit
/// (a stream line, or a single answer's body) beyond maxAnswerUnitBytes; the reply is aborted.
extern const char* const AnswerTooLarge;
} // namespace ErrorText

} // namespace ZoAiChat

QJsonObject makeError(int code, const char* msg);
QJsonObject makeError(int code, const QString& msg);

/// {"code": 500, "msg": "wait response timeout"}, built once.
const QJsonObject& waitResponseTimeoutError();
/// {"code": 401, "msg": "The user is not connected to the server"}, built once.
const QJsonObject& notConnectedError();
