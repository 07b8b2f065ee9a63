/*
 * Serves the HTTP side of the service: a key endpoint that hands out an RSA public key with an id
 * and lifetime, and a chat endpoint that answers in the clear or encrypted. A request enters
 * through handle; chat works out from headers and body how it is protected, which yields the
 * request data and the cipher for the answer. buildAnswer turns these into a reply plan, a
 * response head plus timed steps of text, or a live answer to be filled later. Request data can
 * also ask for delays, errors and broken replies. One mutex guards key id, issue time, fault and
 * rejection counts, another the RSA key.
 */
#include "zorefhttpapi.h"

#include "zorefanswercipher.h"
#include "zorefassistant.h"
#include "zorefhttpsign.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QUrlQuery>
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <openssl/rand.h>

namespace beast = boost::beast;
namespace http = beast::http;

namespace zoai::refservice {

namespace {

// Request data chooses delays and heartbeat intervals, so these two limits keep the plan's size
// and each single delay bounded.
constexpr int kMaxHeartbeats = 2000;
constexpr int kMaxDelayMs = 60000;

// Copies the text, so the result does not depend on the request's lifetime.
QByteArray qbytes(std::string_view text)
{
    return QByteArray(text.data(), static_cast<int>(text.size()));
}

std::string compact(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}

// A missing header and an empty one both come back as an empty string, so callers cannot tell them
// apart.
std::string header(const ZoRefHttpApi::Request& request, std::string_view name)
{
    const auto it = request.find(beast::string_view(name.data(), name.size()));
    return it == request.end() ? std::string() : std::string(it->value());
}

/// A JSON object from text; false when it is not one.
bool parseObject(const QByteArray& text, QJsonObject& out)
{
    QJsonParseError error {};
    const QJsonDocument doc = QJsonDocument::fromJson(text, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return false;
    out = doc.object();
    return true;
}

/// Query items as data members: "true"/"false" as booleans, integers as numbers, else text.
QJsonObject queryData(const std::string& target)
{
    QJsonObject data;
    const auto mark = target.find('?');
    if (mark == std::string::npos)
        return data;
    const QUrlQuery query(QString::fromStdString(target.substr(mark + 1)));
    // "stream=true&delay_ms=500" gives a boolean and the number 500, the types that the option
    // checks further down expect. Without this conversion boundedInt would take a delay from a GET
    // for text and ignore it. When a name occurs twice, the later item replaces the earlier one.
    for (const auto& item : query.queryItems(QUrl::FullyDecoded)) {
        bool isNumber = false;
        const qlonglong number = item.second.toLongLong(&isNumber);
        if (item.second == QLatin1String("true") || item.second == QLatin1String("false"))
            data.insert(item.first, item.second == QLatin1String("true"));
        else if (isNumber)
            data.insert(item.first, number);
        else
            data.insert(item.first, item.second);
    }
    return data;
}

std::string queryValue(const std::string& target, const char* name)
{
    const auto mark = target.find('?');
    if (mark == std::string::npos)
        return {};
    const QUrlQuery query(QString::fromStdString(target.substr(mark + 1)));
    return query.queryItemValue(QLatin1String(name), QUrl::FullyDecoded).toStdString();
}

// An empty body adds no step at all, so callers also use this to get a ready head and then append
// steps of their own. A step holds the wait before it in milliseconds, its text, and whether it is
// a heartbeat.
ZoRefReplyPlan jsonPlan(
    const ZoRefHttpApi::Request& request, http::status status, const std::string& body)
{
    ZoRefReplyPlan plan;
    plan.head.version(request.version());
    plan.head.keep_alive(request.keep_alive());
    plan.head.result(status);
    plan.head.set(http::field::server, "zoai-refservice");
    plan.head.set(http::field::content_type, "application/json");
    plan.head.set(http::field::cache_control, "no-store");
    if (!body.empty())
        plan.steps.push_back({ 0, body + "\n", false });
    return plan;
}

// The HTTP status and the code in the JSON body are independent; a rejected encryption key, for
// one, is reported with status 200.
ZoRefReplyPlan errorPlan(
    const ZoRefHttpApi::Request& request, http::status status, int code, const std::string& msg)
{
    return jsonPlan(request, status, errorBody(code, msg));
}

int boundedInt(const QJsonObject& data, const char* name, int fallback, int low, int high)
{
    const QJsonValue value = data.value(QLatin1String(name));
    // A delay_ms of 90000 becomes 60000 and -5 becomes 0. Anything that is not a number, such as
    // the text "500", gives the fallback, as does a fraction like 2.5, which toInt does not
    // convert.
    return value.isDouble() ? std::clamp(value.toInt(fallback), low, high) : fallback;
}

/// Steps that wait delayMs in all, with a heartbeat every heartbeatMs of it, the last wait
/// belonging to the step that follows (returned as the remaining delay).
int addHeartbeats(std::vector<ZoRefReplyStep>& steps, int delayMs, int heartbeatMs, int& budget)
{
    // A delay of 2500 with a heartbeat every 1000 adds two steps and returns 500. The comparison
    // is strict, so a delay of 2000 adds one step and returns 1000, and the last wait is left to
    // the real text. budget is shared by all calls for one plan; once it is used up, the rest of
    // the delay passes in silence.
    while (heartbeatMs > 0 && delayMs > heartbeatMs && budget > 0) {
        steps.push_back({ heartbeatMs, {}, true });
        delayMs -= heartbeatMs;
        --budget;
    }
    return delayMs;
}

// Tries the outcomes in a fixed order: an empty reply, an injected error, a live answer for a
// forwarded chat, and last an answer from answerRequest. The first that applies returns, so the
// later options have no effect on it.
ZoRefReplyPlan buildAnswer(const ZoRefHttpApi::Request& request, const std::string& requestId,
    const QJsonObject& data, const ZoRefAnswerCipher& cipher, int ttlSeconds, bool forward)
{
    const bool stream = data.value(QStringLiteral("stream")).toBool(false);
    const int heartbeatMs = boundedInt(data, "heartbeat_ms", 0, 0, kMaxDelayMs);
    const int delayMs = boundedInt(data, "delay_ms", 0, 0, kMaxDelayMs);
    const int status = boundedInt(data, "http_status", 0, 0, 599);
    const bool noFinalNewline = data.value(QStringLiteral("no_final_newline")).toBool(false);

    // Comes before the error check, so empty together with http_status 503 gives a bare 503
    // without the JSON error. A status below 200, including the 0 that stands for no status, turns
    // into 500.
    if (data.value(QStringLiteral("empty")).toBool(false)) {
        auto plan = jsonPlan(
            request, static_cast<http::status>(status >= 200 ? status : 500), std::string());
        plan.head.set("X-Encryption-TTL", std::to_string(ttlSeconds));
        return plan;
    }
    // Values from 1 to 399 fall through here and the request is answered as usual.
    if (status >= 400) {
        auto plan = errorPlan(request, static_cast<http::status>(status), status, "injected error");
        plan.head.set("X-Encryption-TTL", std::to_string(ttlSeconds));
        return plan;
    }

    const QString action = data.value(QStringLiteral("action")).toString(QStringLiteral("chat"));
    // Only the chat action is forwarded; other actions get their answer below even when forwarding
    // is on. The live plan carries no steps: cipher, stream flag and heartbeat interval travel
    // with it, while delay_ms, drop and bad_line are not passed on as settings.
    if (forward && action == QLatin1String("chat")) {
        auto live = std::make_shared<ZoRefLiveAnswer>();
        if (!readTurnRequest(data, live->turn))
            return errorPlan(request, http::status::bad_request, 40007, "question missing");
        live->cipher = cipher;
        live->stream = stream;
        live->heartbeatMs = heartbeatMs;
        ZoRefReplyPlan plan = jsonPlan(request, http::status::ok, std::string());
        plan.requestId = requestId;
        plan.stream = stream;
        plan.streamed = stream || heartbeatMs > 0;
        plan.head.set("X-Encryption-TTL", std::to_string(ttlSeconds));
        plan.live = std::move(live);
        return plan;
    }

    // answerRequest takes its request as JSON text, so the data is wrapped again in an object with
    // the action beside it.
    QJsonObject assistantBody;
    assistantBody.insert(QStringLiteral("action"), action);
    assistantBody.insert(QStringLiteral("data"), data);
    const ZoRefAnswer answer = answerRequest(compact(assistantBody), requestId, {});
    // A refusal by the assistant is an ordinary reply: HTTP status 200, with the error code in the
    // body.
    if (answer.code != 0)
        return errorPlan(request, http::status::ok, answer.code, answer.msg);

    ZoRefReplyPlan plan = jsonPlan(request, http::status::ok, std::string());
    plan.requestId = requestId;
    plan.stream = stream;
    // Heartbeats need a reply sent in pieces, so a heartbeat interval marks even a single-body
    // answer as streamed and gives it the event-stream content type.
    plan.streamed = stream || heartbeatMs > 0;
    plan.head.set("X-Encryption-TTL", std::to_string(ttlSeconds));
    if (plan.streamed)
        plan.head.set(http::field::content_type, "text/event-stream");

    int budget = kMaxHeartbeats;
    // The first heartbeat goes out at once, before any delay, and is not charged to the budget.
    if (heartbeatMs > 0)
        plan.steps.push_back({ 0, {}, true });
    const int sections = static_cast<int>(answer.sections.size());
    // The mere presence of drop_after asks for a drop, even without the drop flag.
    const bool drop = data.value(QStringLiteral("drop")).toBool(false)
        || data.contains(QStringLiteral("drop_after"));
    const int dropAfter = std::max(1, boundedInt(data, "drop_after", 1, 1, sections));
    if (stream) {
        // Sections are numbered from 1: over HTTP "content_seq" is the section index itself.
        for (int i = 1; i <= sections; ++i) {
            // The delay applies before each section and not once per answer, so three sections
            // with a delay of 500 take 1500 milliseconds.
            const int wait = addHeartbeats(plan.steps, delayMs, heartbeatMs, budget);
            const bool last = i == sections;
            std::string line = "data:"
                + unitBody(cipher, answer.sections[static_cast<std::size_t>(i - 1)], i, last);
            // The blank line ends an event. no_final_newline removes it from the last section
            // only, since the earlier ones need it to stay apart.
            line += last && noFinalNewline ? "" : "\n\n";
            plan.steps.push_back({ wait, line, false });
            // dropAfterSteps counts steps, heartbeats included, so a section number has to be
            // translated. With a delay of 2500 and a heartbeat of 1000, section 1 ends at step 4
            // (the immediate heartbeat, two more, the text) and section 2 at step 7; drop_after 2
            // therefore stores 7.
            if (drop && i == dropAfter) {
                plan.drop = true;
                plan.dropAfterSteps = plan.steps.size();
            }
            // Added after the drop mark, so with drop_after 1 this line lies behind the point of
            // the drop.
            if (i == 1 && data.value(QStringLiteral("bad_line")).toBool(false))
                plan.steps.push_back({ 0, "data:this line is not JSON\n\n", false });
        }
        return plan;
    }

    std::string joined;
    for (const auto& section : answer.sections) {
        // One answer in one body: a sentence per line instead of the stream's separating space.
        const bool spaced = !joined.empty() && !section.empty() && section.front() == ' ';
        // The sections "A." and " B." become "A.", a line break and "B.", with the leading space
        // removed.
        joined += (joined.empty() ? "" : "\n") + (spaced ? section.substr(1) : section);
    }
    // The single body has one wait, however many sections went into it.
    const int wait = addHeartbeats(plan.steps, delayMs, heartbeatMs, budget);
    std::string body = unitBody(cipher, joined, 1, true);
    // Here the broken text replaces the whole body, whereas a stream gets it as an extra line
    // after the first section.
    if (data.value(QStringLiteral("bad_line")).toBool(false))
        body = "this body is not JSON";
    if (!noFinalNewline)
        body += "\n";
    if (drop) {
        // Half the body, then the connection goes.
        plan.steps.push_back({ wait, body.substr(0, body.size() / 2), false });
        plan.steps.push_back({ 0, body.substr(body.size() / 2), false });
        plan.drop = true;
        // The count leaves out the second half just added, so the drop falls between the two
        // halves. The second half must stay the last step for this to hold.
        plan.dropAfterSteps = plan.steps.size() - 1;
    } else {
        plan.steps.push_back({ wait, body, false });
    }
    return plan;
}

} // namespace

// The match is exact and case-sensitive. An unknown name leaves out untouched, and keyInfo relies
// on that to keep the fault already in force.
bool parseKeyFault(const std::string& text, ZoRefKeyFault& out)
{
    static const std::pair<const char*, ZoRefKeyFault> kNames[] = {
        { "none", ZoRefKeyFault::None },
        { "code", ZoRefKeyFault::Code },
        { "ttl0", ZoRefKeyFault::TtlZero },
        { "ttl_string", ZoRefKeyFault::TtlString },
        { "http500", ZoRefKeyFault::Http500 },
        { "empty", ZoRefKeyFault::Empty },
        { "rotate", ZoRefKeyFault::Rotate },
    };
    for (const auto& [name, fault] : kNames) {
        if (text == name) {
            out = fault;
            return true;
        }
    }
    return false;
}

// Checks the configuration before an object exists, and returns null with the reason in error.
// Without an RSA key file the key stays null here and is generated on first need.
std::shared_ptr<ZoRefHttpApi> ZoRefHttpApi::create(
    const ZoRefHttpConfig& config, std::string& error)
{
    std::shared_ptr<ZoRefRsaKey> key;
    if (!config.rsaKeyFile.empty()) {
        key = ZoRefRsaKey::load(config.rsaKeyFile, error);
        if (!key)
            return nullptr;
    }
    // Either value alone triggers the check, so key and IV must be given together. Leaving both
    // empty is valid and means that there is no fixed key.
    if (!config.aesKeyBase64.empty() || !config.aesIv.empty()) {
        QByteArray aesKey;
        if (!base64Decode(QByteArray::fromStdString(config.aesKeyBase64), aesKey)
            || aesKey.size() != 32 || config.aesIv.size() != 16) {
            error = "the fixed AES key must be 44 Base64 characters of 32 bytes and the IV 16 "
                    "characters";
            return nullptr;
        }
    }
    return std::make_shared<ZoRefHttpApi>(config, std::move(key));
}

ZoRefHttpApi::ZoRefHttpApi(const ZoRefHttpConfig& config, std::shared_ptr<ZoRefRsaKey> key)
    : httpConfig(config)
    , rsaValue(std::move(key))
    , keyIssued(std::chrono::steady_clock::now())
    , keyFault(config.keyFault)
{
    // create has already checked the text. An empty setting decodes to an empty aesKey, which chat
    // takes as the sign that no fixed key exists.
    base64Decode(QByteArray::fromStdString(httpConfig.aesKeyBase64), aesKey);
    aesIv = QByteArray::fromStdString(httpConfig.aesIv);
    std::lock_guard<std::mutex> lock(mutex);
    keyIdValue = newKeyIdLocked();
}

// The caller must hold mutex, because the serial number is changed here. The serial alone keeps
// the ids of one object distinct, whatever the random part is. The longest text is 7 + 20 + 1 + 8
// characters and the terminator, 37 in all, which fits the buffer.
std::string ZoRefHttpApi::newKeyIdLocked()
{
    unsigned char random[4] = {};
    RAND_bytes(random, sizeof random);
    char text[48];
    std::snprintf(text, sizeof text, "refkey-%llu-%02x%02x%02x%02x",
        static_cast<unsigned long long>(++keySerial), random[0], random[1], random[2], random[3]);
    return text;
}

bool ZoRefHttpApi::handles(const std::string& path) const
{
    if (path == kKeyPath)
        return true;
    // The connector endpoint and the push gateway keep their paths whatever the suffixes say.
    if (path == "/api/v2/connectors" || path == "/push/v1")
        return false;
    // A suffix "/chat" accepts "/chat" as well as "/a/chat". An empty suffix is skipped because it
    // would match every path, and the length test keeps the subtraction from wrapping around.
    return std::any_of(httpConfig.apiPathSuffixes.begin(), httpConfig.apiPathSuffixes.end(),
        [&](const std::string& s) {
            return !s.empty() && path.size() >= s.size()
                && path.compare(path.size() - s.size(), s.size(), s) == 0;
        });
}

std::string ZoRefHttpApi::keyId() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return keyIdValue;
}

std::shared_ptr<ZoRefRsaKey> ZoRefHttpApi::rsa() const
{
    // Made on first need: runs that never use the key service (most push tests) skip the cost.
    std::lock_guard<std::mutex> lock(rsaMutex);
    // If generation fails the value stays null and the next call tries again. The key has a mutex
    // of its own, so a slow generation does not hold up readers of the key id.
    if (!rsaValue)
        rsaValue = ZoRefRsaKey::generate(2048);
    // The PEM text is made once and kept, for a loaded key as well as a generated one.
    if (rsaValue && publicKeyPemValue.isEmpty())
        publicKeyPemValue = rsaValue->publicKeyPem();
    return rsaValue;
}

QByteArray ZoRefHttpApi::publicKeyPem() const
{
    // rsa() locks rsaMutex itself, and the mutex is not recursive, so it must be called before the
    // lock below is taken. The result is empty when there is no key.
    const auto key = rsa();
    std::lock_guard<std::mutex> lock(rsaMutex);
    return publicKeyPemValue;
}

// Only the id and the issue time change; the RSA pair stays. Chat requests that still send the old
// id are then rejected, even though their wrapped key could be decrypted.
void ZoRefHttpApi::rotateKeyId()
{
    std::lock_guard<std::mutex> lock(mutex);
    keyIdValue = newKeyIdLocked();
    keyIssued = std::chrono::steady_clock::now();
}

void ZoRefHttpApi::setKeyFault(ZoRefKeyFault fault)
{
    std::lock_guard<std::mutex> lock(mutex);
    keyFault = fault;
}

// Taken without the mutex, one value after the other, so under load the numbers need not belong to
// the same moment.
ZoRefHttpCounters ZoRefHttpApi::counters() const
{
    ZoRefHttpCounters c;
    c.keyRequests = keyRequests;
    c.chatRequests = chatRequests;
    c.refusedSignatures = refusedSignatures;
    c.v5Requests = v5Requests;
    c.fixedKeyRequests = fixedKeyRequests;
    c.plainRequests = plainRequests;
    c.keyRejections = keyRejections;
    return c;
}

ZoRefReplyPlan ZoRefHttpApi::handle(const Request& request)
{
    const std::string target(request.target());
    // Without a query find returns npos, and substr then yields the whole target.
    const std::string path = target.substr(0, target.find('?'));
    if (path == kKeyPath)
        return keyInfo(request);
    return chat(request, path);
}

// Every request counts, including those refused for their method or app key. The fault is settled
// first, under the lock, and the reply is built afterwards from local copies.
ZoRefReplyPlan ZoRefHttpApi::keyInfo(const Request& request)
{
    keyRequests++;
    if (request.method() != http::verb::get)
        return errorPlan(request, http::status::method_not_allowed, 405, "method not allowed");
    const std::string target(request.target());
    if (queryValue(target, "app_key") != "ai")
        return errorPlan(request, http::status::bad_request, 40005, "unknown app key");

    std::string id;
    ZoRefKeyFault fault;
    {
        std::lock_guard<std::mutex> lock(mutex);
        fault = keyFault;
        // One fetch can ask for its own fault (manual runs with curl).
        std::string asked = header(request, "X-Ref-Key-Fault");
        // The header wins over the query, and either wins over the fault set for the service. A
        // fault asked for this way holds for this one request only.
        if (asked.empty())
            asked = queryValue(target, "fault");
        if (!asked.empty())
            parseKeyFault(asked, fault);
        // The new id is made before id is read, so this reply already announces it. Unlike the
        // other faults this one outlasts the request, because the service's current id changes.
        if (fault == ZoRefKeyFault::Rotate) {
            keyIdValue = newKeyIdLocked();
            keyIssued = std::chrono::steady_clock::now();
        }
        id = keyIdValue;
    }

    // Called once mutex is released, since it may have to generate the RSA key, and chat needs
    // mutex to read the key id.
    const QByteArray pem = publicKeyPem();
    if (pem.isEmpty())
        return errorPlan(request, http::status::internal_server_error, 50003, "no RSA key");
    switch (fault) {
    case ZoRefKeyFault::Http500:
        return errorPlan(request, http::status::internal_server_error, 500, "internal error");
    // Status 200 with no body at all, so a client sees success but finds nothing to parse.
    case ZoRefKeyFault::Empty:
        return jsonPlan(request, http::status::ok, std::string());
    default:
        break;
    }

    QJsonObject data;
    // The same lifetime can be sent as a number, as text in quotes, or as 0; the rest of the reply
    // stays well formed.
    if (fault == ZoRefKeyFault::TtlZero)
        data.insert(QStringLiteral("ttl"), 0);
    else if (fault == ZoRefKeyFault::TtlString)
        data.insert(QStringLiteral("ttl"), QString::number(httpConfig.keyTtlMs));
    else
        data.insert(QStringLiteral("ttl"), static_cast<double>(httpConfig.keyTtlMs));
    data.insert(QStringLiteral("id"), QString::fromStdString(id));
    // The whole PEM text, header lines included, is encoded once more, so a client decodes one
    // layer of Base64 to get the PEM.
    data.insert(QStringLiteral("public_key"), QString::fromLatin1(pem.toBase64()));
    QJsonObject root;
    // The code fault changes only code and msg; id and key are still in data, so a client has to
    // look at code before it uses them.
    const bool codeFault = fault == ZoRefKeyFault::Code;
    root.insert(QStringLiteral("code"), codeFault ? 50001 : 0);
    root.insert(QStringLiteral("msg"),
        codeFault ? QStringLiteral("key service unavailable") : QStringLiteral("ok"));
    root.insert(QStringLiteral("data"), data);
    return jsonPlan(request, http::status::ok, compact(root));
}

// The algorithm header decides the branch: with it the request brings its own key, without it the
// signature and the fixed key apply. Both branches end with data and cipher filled or have already
// returned an error. After that the rejection test, the lifetime and the answer are common to
// both.
ZoRefReplyPlan ZoRefHttpApi::chat(const Request& request, const std::string& path)
{
    chatRequests++;
    const bool isGet = request.method() == http::verb::get;
    if (!isGet && request.method() != http::verb::post)
        return errorPlan(request, http::status::method_not_allowed, 405, "method not allowed");
    const std::string target(request.target());
    const std::string requestId = header(request, "X-Client-Request-ID");
    const QByteArray body = qbytes(request.body());

    ZoRefAnswerCipher cipher;
    QJsonObject data;
    const std::string algorithm = header(request, "X-Encryption-Algorithm");
    if (!algorithm.empty()) {
        // AESGCM: a per-request key, RSA-wrapped under the key service's public key.
        if (algorithm != "AESGCM")
            return errorPlan(
                request, http::status::bad_request, 40004, "unknown encryption algorithm");
        if (header(request, "X-Encryption-App-Key") != "ai")
            return errorPlan(request, http::status::bad_request, 40005, "unknown app key");
        QByteArray wrapped;
        QByteArray param;
        QJsonObject paramObject;
        std::shared_ptr<ZoRefRsaKey> rsaKey; // fetched once, and only when the key id matches
        // A stale id, bad Base64 and a failed RSA decryption all give the same reply and raise the
        // same counter. keyId() and rsa() each take their own lock, so neither mutex may be held
        // here.
        if (header(request, "X-Encryption-ID") != keyId()
            || !base64Decode(
                QByteArray::fromStdString(header(request, "X-Encryption-Param")), wrapped)
            || !(rsaKey = rsa()) || !rsaKey->decrypt(wrapped, param)) {
            keyRejections++;
            return errorPlan(request, http::status::ok, kKeyRejected, "encryption key rejected");
        }
        QByteArray key;
        // The decrypted parameter is a JSON object with private_key and nonce, both Base64. If it
        // cannot be parsed, paramObject stays empty, the key decodes to nothing and the size check
        // below refuses it.
        const QByteArray nonce = parseObject(param, paramObject)
            ? paramObject.value(QStringLiteral("nonce")).toString().toLatin1()
            : QByteArray();
        QByteArray rawNonce;
        // rawNonce only proves that the nonce is valid Base64 and not empty. Since its text serves
        // as IV, a nonce of 12 bytes gives an IV of 16 characters.
        if (!base64Decode(
                paramObject.value(QStringLiteral("private_key")).toString().toLatin1(), key)
            || key.size() != 32 || !base64Decode(nonce, rawNonce) || rawNonce.isEmpty())
            return errorPlan(request, http::status::bad_request, 40006, "bad encryption parameter");
        // The IV is the nonce's Base64 text, not the raw nonce.
        cipher = { ZoRefAnswerCipher::Gcm, key, nonce };
        // Counted once the key is accepted, so a request whose body then fails to decrypt is
        // included.
        v5Requests++;
        // A GET sends its data readable in the query; its key serves the answer only.
        if (isGet) {
            data = queryData(target);
        } else {
            QByteArray sealed;
            QByteArray plain;
            if (!base64Decode(body, sealed) || !aesGcmDecrypt(key, nonce, sealed, plain)
                || !parseObject(plain, data))
                return errorPlan(request, http::status::bad_request, 40003, "cannot decrypt body");
        }
    } else {
        const std::string authorization = header(request, "Authorization");
        QJsonObject plainObject;
        // A body that is empty or only white space counts as plain and leaves plainObject empty,
        // which lets a GET without a body pass unsigned.
        const bool plainBody = body.trimmed().isEmpty() || parseObject(body, plainObject);
        // A signature that is present must verify, even on a plain body that could have come
        // without one. The path is handed over without its query.
        if (!authorization.empty()) {
            ZoRefSignedHeaders signedHeaders;
            signedHeaders.method = std::string(request.method_string());
            signedHeaders.path = path;
            signedHeaders.date = header(request, "Date");
            signedHeaders.contentType = header(request, "Content-Type");
            signedHeaders.contentMd5 = header(request, "Content-MD5");
            signedHeaders.clientType = header(request, "X-Client-Type");
            signedHeaders.authorization = authorization;
            // A GET carries no body, so its Content-MD5 cannot be compared with one.
            const ZoRefSignResult result = verifyHttpSignature(
                signedHeaders, request.body(), !isGet, httpConfig.accessId, httpConfig.secretKey);
            if (result != ZoRefSignResult::Ok) {
                refusedSignatures++;
                return errorPlan(request, http::status::unauthorized, static_cast<int>(result),
                    signResultText(result));
            }
        } else if (!plainBody) {
            // Only plain JSON bodies may come unsigned (requests that carry no encryption).
            refusedSignatures++;
            return errorPlan(request, http::status::unauthorized,
                static_cast<int>(ZoRefSignResult::MissingHeaders),
                signResultText(ZoRefSignResult::MissingHeaders));
        }
        // The answer to a GET is encrypted only if encryption is on, the request was signed and a
        // fixed key exists; otherwise cipher keeps its default state.
        if (isGet) {
            data = queryData(target);
            if (httpConfig.encryption && !authorization.empty() && !aesKey.isEmpty())
                cipher = { ZoRefAnswerCipher::FixedKey, aesKey, aesIv };
        } else if (plainBody) {
            // A plain body gets an answer with the default cipher, even when the request was
            // signed.
            data = plainObject;
            plainRequests++;
        } else {
            QByteArray sealed;
            QByteArray plain;
            // The trim matters because the strict decoder would refuse a trailing line break.
            // Encryption switched off or a missing key gives the same error as a body that does
            // not decrypt.
            if (!httpConfig.encryption || aesKey.isEmpty() || !base64Decode(body.trimmed(), sealed)
                || !aesCbcDecrypt(aesKey, aesIv, sealed, plain) || !parseObject(plain, data))
                return errorPlan(request, http::status::bad_request, 40003, "cannot decrypt body");
            cipher = { ZoRefAnswerCipher::FixedKey, aesKey, aesIv };
            fixedKeyRequests++;
        }
    }

    // The boolean true rejects every send, while a number needs the count kept per request id.
    const QJsonValue rejected = data.value(QStringLiteral("key_rejected"));
    bool reject = rejected.toBool(false);
    if (rejected.isDouble()) {
        // A number n rejects the first n sends of this request id, so retries can be watched.
        std::lock_guard<std::mutex> lock(mutex);
        // Keeps the map from growing without end. Clearing it restarts all counts, so a request id
        // in the middle of its retries is rejected afresh.
        if (rejections.size() > 10000)
            rejections.clear();
        // A new id starts at 0. With n = 2 the sends that find 0 and 1 are rejected, and the third
        // finds 2 and passes. Requests without an id header share one entry.
        int& count = rejections[requestId];
        reject = count < rejected.toInt();
        if (reject)
            ++count;
    }
    if (reject) {
        keyRejections++;
        return errorPlan(request, http::status::ok, kKeyRejected, "encryption key rejected");
    }

    // The request's own encryption_ttl comes first, with negative values raised to 0, then the
    // configured value. A negative configured value means the real time left for the current key
    // id.
    int ttlSeconds = httpConfig.encryptionTtlSeconds;
    if (data.value(QStringLiteral("encryption_ttl")).isDouble()) {
        ttlSeconds = std::max(0, data.value(QStringLiteral("encryption_ttl")).toInt());
    } else if (ttlSeconds < 0) {
        std::lock_guard<std::mutex> lock(mutex);
        const auto ageMs = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - keyIssued)
                               .count();
        // With a lifetime of 600000 and an age of 90500 milliseconds, 509500 / 1000 gives 509
        // seconds. An expired key gives 0 and not a negative number, and the upper limit keeps the
        // cast to int in range.
        ttlSeconds = static_cast<int>(
            std::clamp<std::int64_t>((httpConfig.keyTtlMs - ageMs) / 1000, 0, INT32_MAX));
    }
    return buildAnswer(request, requestId, data, cipher, ttlSeconds, forwardChat);
}

} // namespace zoai::refservice
