/*
 * Sorts one event of a streamed completion into done, error, malformed or delta.
 * parseCompletionChunk() tests for "[DONE]" before parsing, since that is not JSON, then for an
 * error member, and only then reads the first choice. malformed() returns a fresh chunk, so text
 * already read is dropped when a later member has the wrong type.
 */
#include "zorefcompletionchunk.h"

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

} // namespace

ZoRefCompletionChunk parseCompletionChunk(const std::string& data)
{
    const QByteArray bytes = QByteArray::fromStdString(data).trimmed();
    ZoRefCompletionChunk chunk;
    if (bytes == "[DONE]") {
        chunk.kind = ZoRefCompletionChunk::Kind::Done;
        return chunk;
    }
    QJsonParseError parseError {};
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &parseError);
    if (parseError.error != QJsonParseError::NoError || !doc.isObject())
        return malformed();
    const QJsonObject root = doc.object();
    const QJsonValue error = root.value(QLatin1String("error"));
    if (!error.isUndefined() && !error.isNull()) {
        chunk.kind = ZoRefCompletionChunk::Kind::Error;
        // An error without a string message leaves the text empty; kind alone then marks it.
        chunk.error = error.isObject()
            ? error.toObject().value(QLatin1String("message")).toString().toStdString()
            : error.toString().toStdString();
        return chunk;
    }
    const QJsonValue choices = root.value(QLatin1String("choices"));
    if (!choices.isArray())
        return malformed();
    if (choices.toArray().isEmpty())
        return chunk; // e.g. a usage report at the end
    const QJsonValue choice = choices.toArray().first();
    if (!choice.isObject())
        return malformed();
    const QJsonValue delta = choice.toObject().value(QLatin1String("delta"));
    // delta may be missing or null: a choice with only a finish_reason is still a valid chunk.
    if (!delta.isUndefined() && !delta.isNull()) {
        if (!delta.isObject() || !optionalString(delta.toObject(), "content", chunk.text))
            return malformed();
    }
    if (!optionalString(choice.toObject(), "finish_reason", chunk.finishReason))
        return malformed();
    return chunk;
}

} // namespace zoai::refservice
