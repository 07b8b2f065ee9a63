/*
 * Builds the JSON bodies of chat answer units and passes each unit's data object through the
 * cipher on the way out. The two body builders fill the object, then a shared helper has the
 * cipher turn it into the final "data" value and puts "code" and "msg" around it in clear. When
 * encryption fails, an error body takes the unit's place, so callers get a complete JSON text
 * either way.
 */
#include "zorefanswercipher.h"

#include "zorefassistant.h"
#include "zorefcrypto.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QJsonValue>

namespace zoai::refservice {

bool ZoRefAnswerCipher::wrap(const QJsonObject& data, QJsonValue& out) const
{
    if (kind == Plain) {
        out = data;
        return true;
    }
    const QByteArray plain = QJsonDocument(data).toJson(QJsonDocument::Compact);
    QByteArray cipher;
    // Any kind other than Gcm that gets here, which means FixedKey, takes the CBC path; a new kind
    // would do so too unless it gets a branch.
    const bool ok = kind == Gcm ? aesGcmEncrypt(key, iv, plain, cipher)
                                : aesCbcEncrypt(key, iv, plain, cipher);
    // This is set even when encryption failed, so the return value has to be checked before out is
    // used.
    out = QString::fromLatin1(cipher.toBase64());
    return ok;
}

namespace {

std::string wrapUnit(const ZoRefAnswerCipher& cipher, const QJsonObject& data)
{
    QJsonValue wrapped;
    if (!cipher.wrap(data, wrapped))
        return errorBody(50002, "cannot encrypt answer");
    QJsonObject root;
    root.insert(QStringLiteral("code"), 0);
    root.insert(QStringLiteral("msg"), QStringLiteral("ok"));
    root.insert(QStringLiteral("data"), wrapped);
    return QJsonDocument(root).toJson(QJsonDocument::Compact).toStdString();
}

} // namespace

std::string unitBody(const ZoRefAnswerCipher& cipher, const std::string& content, int seq,
    bool finished, const std::string& finishReason, const std::string& reasoning)
{
    QJsonObject data;
    data.insert(QStringLiteral("content"), QString::fromStdString(content));
    // The number goes out as given, whereas sectionBody subtracts 1 from its index.
    data.insert(QStringLiteral("content_seq"), seq);
    data.insert(QStringLiteral("msg_finished"), finished);
    if (!finishReason.empty())
        data.insert(QStringLiteral("finish_reason"), QString::fromStdString(finishReason));
    if (!reasoning.empty())
        data.insert(QStringLiteral("reasoning"), QString::fromStdString(reasoning));
    return wrapUnit(cipher, data);
}

std::string reasoningUnitBody(
    const ZoRefAnswerCipher& cipher, const std::string& reasoning, int seq)
{
    QJsonObject data;
    data.insert(QStringLiteral("reasoning"), QString::fromStdString(reasoning));
    data.insert(QStringLiteral("content_seq"), seq);
    // A reasoning unit never closes the answer; that takes a unitBody call with finished set.
    data.insert(QStringLiteral("msg_finished"), false);
    return wrapUnit(cipher, data);
}

} // namespace zoai::refservice
