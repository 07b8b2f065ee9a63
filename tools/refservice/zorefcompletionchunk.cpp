#include "zorefcompletionchunk.h"

#include "zoreftextjoiner.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

namespace zoai::refservice {

namespace {

ZoRefCompletionChunk malformed()
{
    ZoRefCompletionChunk chunk;
    chunk.kind = ZoRefCompletionChunk::Kind::Malformed;
    return chunk;
}

ZoRefCompletionChunk failure(std::string message)
{
    ZoRefCompletionChunk chunk;
    chunk.kind = ZoRefCompletionChunk::Kind::Error;
    chunk.error = std::move(message);
    return chunk;
}

/// The message of an error member: {"message": ...}, or the member itself when it is text.
std::string errorMessage(const QJsonValue& error)
{
    if (error.isObject())
        return error.toObject().value(QLatin1String("message")).toString().toStdString();
    return error.toString().toStdString();
}

/// A string member, absent or null; false for any other type.
bool optionalString(const QJsonObject& object, const char* name, std::string& out)
{
    // out is left alone when the member is absent or null, so the chunk's fields keep their empty
    // default.
    const QJsonValue value = object.value(QLatin1String(name));
    if (value.isUndefined() || value.isNull())
        return true;
    if (!value.isString())
        return false;
    out = value.toString().toStdString();
    return true;
}

/// The "text" of the {"type": "text"} parts of an array.
QString textParts(const QJsonArray& parts)
{
    QString text;
    for (const QJsonValue& part : parts) {
        const QJsonObject object = part.toObject();
        if (object.value(QLatin1String("type")).toString() == QLatin1String("text"))
            text += object.value(QLatin1String("text")).toString();
    }
    return text;
}

/// delta.content: a string, null, or an array of parts whose text parts are the answer and
/// whose thinking parts ({"type": "thinking", "thinking": [text parts]}) are reasoning. Other
/// parts (references, images) carry no text. False for any other type.
bool readContent(const QJsonValue& content, ZoRefCompletionChunk& chunk)
{
    if (content.isUndefined() || content.isNull())
        return true;
    if (content.isString()) {
        chunk.text = content.toString();
        return true;
    }
    if (!content.isArray())
        return false;
    const QJsonArray parts = content.toArray();
    chunk.text = textParts(parts);
    for (const QJsonValue& part : parts) {
        const QJsonObject object = part.toObject();
        if (object.value(QLatin1String("type")).toString() != QLatin1String("thinking"))
            continue;
        const QJsonValue thinking = object.value(QLatin1String("thinking"));
        chunk.reasoning += thinking.isArray() ? textParts(thinking.toArray()) : thinking.toString();
    }
    return true;
}

/// Reasoning beside the answer. Some servers send the same text under both names; the first
/// that holds text counts. Another type is not ours to judge: nothing.
QString readReasoning(const QJsonObject& delta)
{
    for (const char* name : { "reasoning_content", "reasoning" }) {
        const QJsonValue value = delta.value(QLatin1String(name));
        if (value.isString() && !value.toString().isEmpty())
            return value.toString();
    }
    return {};
}

} // namespace

ZoRefCompletionChunk parseCompletionChunk(const std::string& data, bool isErrorEvent)
{
    const QByteArray bytes = QByteArray::fromStdString(data).trimmed();
    if (bytes == "[DONE]" && !isErrorEvent) {
        ZoRefCompletionChunk chunk;
        chunk.kind = ZoRefCompletionChunk::Kind::Done;
        return chunk;
    }
    QJsonParseError parseError {};
    const QJsonDocument doc = QJsonDocument::fromJson(
        QByteArray::fromStdString(ZoRefTextJoiner::protectBrokenBytes(bytes.toStdString())),
        &parseError);
    const bool isObject = parseError.error == QJsonParseError::NoError && doc.isObject();
    const QJsonObject root = doc.object();
    const QJsonValue error = root.value(QLatin1String("error"));
    if (isErrorEvent) {
        // The event says it is an error, whatever its data: a message when there is one.
        if (!isObject)
            return failure(bytes.toStdString());
        const std::string message
            = errorMessage(error.isUndefined() || error.isNull() ? QJsonValue(root) : error);
        return failure(message.empty() ? bytes.toStdString() : message);
    }
    if (!isObject)
        return malformed();
    if (!error.isUndefined() && !error.isNull())
        return failure(errorMessage(error));
    if (root.value(QLatin1String("object")).toString() == QLatin1String("error"))
        return failure(errorMessage(root));

    ZoRefCompletionChunk chunk;
    const QJsonValue choices = root.value(QLatin1String("choices"));
    if (!choices.isArray())
        return malformed();
    if (choices.toArray().isEmpty())
        return chunk; // e.g. a usage report at the end
    const QJsonValue choice = choices.toArray().first();
    if (!choice.isObject())
        return malformed();
    const QJsonValue delta = choice.toObject().value(QLatin1String("delta"));
    if (!delta.isUndefined() && !delta.isNull()) {
        if (!delta.isObject()
            || !readContent(delta.toObject().value(QLatin1String("content")), chunk))
            return malformed();
        chunk.reasoning += readReasoning(delta.toObject());
    }
    if (!optionalString(choice.toObject(), "finish_reason", chunk.finishReason))
        return malformed();
    if (chunk.finishReason == "error")
        return failure("the model's answer ended with finish_reason \"error\"");
    return chunk;
}

} // namespace zoai::refservice
