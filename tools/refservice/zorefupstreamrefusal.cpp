#include "zorefupstreamrefusal.h"

#include <QtCore/QDateTime>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <algorithm>
#include <cctype>
#include <cmath>

namespace zoai::refservice {

namespace {

// Longer waits are nonsense; the bound keeps the arithmetic in range.
constexpr double kMaxWaitMs = 1e12;

// Phrases of the context limit in the error texts, codes and types of the servers people run.
constexpr const char* kContextPhrases[] = {
    "context_length", // OpenAI, Azure, Groq: "context_length_exceeded"
    "context length", // OpenAI, vLLM, OpenRouter, Mistral: "maximum context length"
    "context size", // llama.cpp: "exceeds the available context size"
    "context_size", // llama.cpp: "exceed_context_size_error"
    "context window",
    "context_window",
    "prompt is too long", // Anthropic
    "too many tokens",
    "maximum number of tokens", // Gemini
    "input token count",
    "reduce the length of the messages",
};

std::string lower(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

/// The error's code, type and message (and FastAPI's "detail"), from {"error": {...}},
/// {"error": "..."} or the members at the root (vLLM's {"object": "error", ...}).
std::string errorTexts(const std::string& body)
{
    QJsonParseError parseError {};
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(body), &parseError);
    if (parseError.error != QJsonParseError::NoError || !doc.isObject())
        return body;
    std::string texts;
    const auto collect = [&texts](const QJsonObject& object) {
        for (const char* name : { "code", "type", "message", "detail" }) {
            const QJsonValue value = object.value(QLatin1String(name));
            if (value.isString())
                texts += value.toString().toStdString() + "\n";
        }
    };
    const QJsonObject root = doc.object();
    const QJsonValue error = root.value(QLatin1String("error"));
    if (error.isObject())
        collect(error.toObject());
    else if (error.isString())
        texts += error.toString().toStdString() + "\n";
    collect(root);
    return texts;
}

} // namespace

bool ZoRefUpstreamRefusal::isContextOverflow(int status, const std::string& body)
{
    if (status == 413)
        return true; // the request is too large, whoever says so: a shorter one may pass
    if (status != 400)
        return false;
    const std::string texts = lower(errorTexts(body));
    return std::any_of(std::begin(kContextPhrases), std::end(kContextPhrases),
        [&](const char* phrase) { return texts.find(phrase) != std::string::npos; });
}

long long ZoRefUpstreamRefusal::retryAfterMs(
    std::string_view retryAfterMsHeader, std::string_view retryAfterHeader)
{
    const auto number = [](std::string_view text, double& out) {
        const QByteArray bytes = QByteArray(text.data(), static_cast<int>(text.size())).trimmed();
        bool ok = false;
        out = bytes.toDouble(&ok);
        return ok && !bytes.isEmpty() && std::isfinite(out) && out >= 0;
    };
    double value = 0;
    if (number(retryAfterMsHeader, value))
        return static_cast<long long>(std::ceil(std::min(value, kMaxWaitMs)));
    if (number(retryAfterHeader, value))
        return static_cast<long long>(std::ceil(std::min(value * 1000, kMaxWaitMs)));
    const QString date
        = QString::fromLatin1(retryAfterHeader.data(), static_cast<int>(retryAfterHeader.size()))
              .trimmed();
    if (date.isEmpty())
        return -1;
    const QDateTime when = QDateTime::fromString(date, Qt::RFC2822Date);
    if (!when.isValid())
        return -1;
    return std::max<long long>(0, QDateTime::currentDateTimeUtc().msecsTo(when));
}

} // namespace zoai::refservice
