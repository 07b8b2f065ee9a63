/*
 * Turns a JSON request into a list of section texts or an error code, and serializes sections and
 * errors as JSON bodies. A request is parsed, its data members are laid over the run's options, a
 * seed is chosen, and the action then decides how the texts are made. The caller passes the
 * resulting texts one at a time to the body builders with a 1-based index. Nothing is kept between
 * calls, so equal input gives equal output.
 */
#include "zorefassistant.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QStringList>
#include <algorithm>

namespace zoai::refservice {

namespace {

constexpr int kMaxSections = 5000;

std::uint32_t fnv1a(const std::string& text)
{
    std::uint32_t hash = 2166136261u;
    for (const char c : text) {
        // Without the cast, a platform with signed char would extend the sign of bytes from 0x80
        // up: 0xC3 would enter as 0xFFFFFFC3 and change the hash.
        hash ^= static_cast<unsigned char>(c);
        // The product is meant to wrap modulo 2^32, which unsigned arithmetic guarantees.
        hash *= 16777619u;
    }
    return hash;
}

std::string toUtf8(const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    // Passing the size keeps NUL characters inside the text, where a plain C string would end at
    // the first one.
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

std::string compact(const QJsonObject& object)
{
    const QByteArray bytes = QJsonDocument(object).toJson(QJsonDocument::Compact);
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

int sectionCount(const QJsonObject& data, int fallback)
{
    // A missing, non-numeric or fractional value gives the fallback, and the clamp then applies to
    // either: 0 becomes 1 and 9000 becomes 5000. Callers can therefore count on at least one
    // section.
    return std::clamp(data.value(QStringLiteral("sections")).toInt(fallback), 1, kMaxSections);
}

void applyOptions(const QJsonObject& data, ZoRefReplyOptions& options)
{
    // Each current value serves as its own default, so a member that is absent or of the wrong
    // type leaves the run's setting in place.
    options.shuffle = data.value(QStringLiteral("shuffle")).toBool(options.shuffle);
    options.duplicate = data.value(QStringLiteral("duplicate")).toBool(options.duplicate);
    // The clamp also covers the inherited value: a run default of 70000 comes out as 60000 even if
    // the request says nothing.
    options.delayMs
        = std::clamp(data.value(QStringLiteral("delay_ms")).toInt(options.delayMs), 0, 60000);
    options.dropAfter
        = std::max(0, data.value(QStringLiteral("drop_after")).toInt(options.dropAfter));
    options.asPush = data.value(QStringLiteral("as_push")).toBool(options.asPush);
    options.freezeMs
        = std::clamp(data.value(QStringLiteral("freeze_ms")).toInt(options.freezeMs), 0, 60000);
    options.notJson = data.value(QStringLiteral("not_json")).toBool(options.notJson);
}

std::vector<std::string> chatSections(const QString& question, int count)
{
    // Only spaces separate words, and runs of them count once; a tab or line break stays inside
    // its word.
    const QStringList words = question.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    QStringList backwards = words;
    std::reverse(backwards.begin(), backwards.end());
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(count));
    // For the question "a b c" and a count of 4 the texts are "You asked: a b c", " It has 3 words
    // and 5 characters.", " Backwards it reads: c b a" and " Section 4: A B C".
    for (int i = 1; i <= count; ++i) {
        QString text;
        switch (i) {
        case 1:
            text = QStringLiteral("You asked: ") + question;
            break;
        case 2:
            // QString's size counts UTF-16 code units, so a character outside the basic plane,
            // such as most emoji, counts as two.
            text = QStringLiteral("It has %1 words and %2 characters.")
                       .arg(words.size())
                       .arg(question.size());
            break;
        case 3:
            text = QStringLiteral("Backwards it reads: ") + backwards.join(QLatin1Char(' '));
            break;
        default:
            // The number is filled in before the question is appended, so a "%1" inside the
            // question is left alone.
            text = QStringLiteral("Section %1: ").arg(i) + question.toUpper();
            break;
        }
        // The pieces of a stream are shown one after the other, as a model's tokens are: each
        // sentence after the first brings the space that separates it from the one before.
        out.push_back(toUtf8(i == 1 ? text : QLatin1Char(' ') + text));
    }
    return out;
}

} // namespace

ZoRefAnswer answerRequest(
    const std::string& body, const std::string& requestId, const ZoRefReplyOptions& defaults)
{
    ZoRefAnswer answer;
    answer.options = defaults;
    QJsonParseError parseError {};
    // fromRawData does not copy the bytes; body only has to stay alive during the parse.
    const QJsonDocument doc = QJsonDocument::fromJson(
        QByteArray::fromRawData(body.data(), static_cast<int>(body.size())), &parseError);
    // This early return leaves the options at the run's defaults and the seed at 0, since the
    // request could not be read.
    if (parseError.error != QJsonParseError::NoError || !doc.isObject()) {
        answer.code = 40002;
        answer.msg = "body is not a JSON object";
        return answer;
    }
    const QJsonObject root = doc.object();
    const QString action = root.value(QStringLiteral("action")).toString();
    // A missing "data", or one that is not an object, becomes an empty object, and the action
    // still runs with its defaults.
    const QJsonObject data = root.value(QStringLiteral("data")).toObject();
    // Applied before the action is looked at, so an "unknown action" answer also carries the
    // request's delays and other options.
    applyOptions(data, answer.options);
    // Presence is tested rather than value, so an explicit seed of 0 is honoured; -1 becomes
    // 4294967295. Otherwise the request id decides, and repeating an id repeats the seed.
    answer.seed = data.contains(QStringLiteral("seed"))
        ? static_cast<std::uint32_t>(data.value(QStringLiteral("seed")).toInt())
        : fnv1a(requestId);

    if (action == QLatin1String("chat")) {
        QString question;
        // The first key that holds non-empty text wins. If none does, the question stays empty and
        // the sections are still produced from it.
        for (const char* key : { "question", "content", "query", "text" }) {
            question = data.value(QLatin1String(key)).toString();
            if (!question.isEmpty())
                break;
        }
        answer.sections = chatSections(question, sectionCount(data, 3));
    } else if (action == QLatin1String("echo")) {
        // An empty "text" still counts as given. Without the member, the echoed JSON includes
        // option members such as "sections" too.
        const std::string text = data.contains(QStringLiteral("text"))
            ? toUtf8(data.value(QStringLiteral("text")).toString())
            : compact(data);
        answer.sections.assign(static_cast<std::size_t>(sectionCount(data, 1)), text);
    } else {
        answer.code = 40401;
        answer.msg = "unknown action";
    }
    return answer;
}

std::string sectionBody(
    const std::string& content, int index, bool finished, const std::string& finishReason)
{
    QJsonObject data;
    data.insert(QStringLiteral("content"),
        QString::fromUtf8(content.data(), static_cast<int>(content.size())));
    // The index counts from 1 but the wire number from 0: section 1 is sent as 0.
    data.insert(QStringLiteral("content_seq"), index - 1);
    data.insert(QStringLiteral("msg_finished"), finished);
    if (!finishReason.empty())
        data.insert(QStringLiteral("finish_reason"), QString::fromStdString(finishReason));
    QJsonObject root;
    root.insert(QStringLiteral("code"), 0);
    root.insert(QStringLiteral("msg"), QStringLiteral("ok"));
    root.insert(QStringLiteral("data"), data);
    return compact(root);
}

std::string reasoningSectionBody(const std::string& reasoning, int index)
{
    QJsonObject data;
    data.insert(QStringLiteral("reasoning"),
        QString::fromUtf8(reasoning.data(), static_cast<int>(reasoning.size())));
    data.insert(QStringLiteral("content_seq"), index - 1);
    data.insert(QStringLiteral("msg_finished"), false);
    QJsonObject root;
    root.insert(QStringLiteral("code"), 0);
    root.insert(QStringLiteral("msg"), QStringLiteral("ok"));
    root.insert(QStringLiteral("data"), data);
    return compact(root);
}

std::string errorBody(int code, const std::string& msg)
{
    QJsonObject root;
    root.insert(QStringLiteral("code"), code);
    root.insert(QStringLiteral("msg"), QString::fromStdString(msg));
    return compact(root);
}

} // namespace zoai::refservice
