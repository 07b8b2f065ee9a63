#pragma once

#include <QtCore/QByteArray>
#include <string>

class QJsonObject;
class QJsonValue;

namespace zoai::refservice {

/// How the "data" members of one HTTP chat answer are protected: as the request was.
struct ZoRefAnswerCipher
{
    enum Kind { Plain, FixedKey, Gcm } kind = Plain;
    QByteArray key;
    QByteArray iv;

    /// The "data" member: the object itself, or Base64 of its encrypted compact JSON text.
    bool wrap(const QJsonObject& data, QJsonValue& out) const;
};

/// One unit of an HTTP chat answer: {"code":0,"msg":"ok","data":{"content":...,"content_seq":seq,
/// "msg_finished":finished[,"finish_reason":...][,"reasoning":...]}} with data wrapped by cipher
/// (or code 50002 when that fails). "reasoning" is there when not empty: the model's whole
/// reasoning in an answer that comes as one unit.
std::string unitBody(const ZoRefAnswerCipher& cipher, const std::string& content, int seq,
    bool finished, const std::string& finishReason = {}, const std::string& reasoning = {});

/// A unit of a reasoning model's reasoning, streamed before its answer: data {"reasoning":...,
/// "content_seq":seq,"msg_finished":false}, without "content".
std::string reasoningUnitBody(
    const ZoRefAnswerCipher& cipher, const std::string& reasoning, int seq);

} // namespace zoai::refservice
