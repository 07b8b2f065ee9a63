#include "engine/zoaichatclientimpl.h"

#include "common/headernames.h"
#include "common/zoaierrors.h"
#include "common/zoaijsontext.h"
#include "common/zoailog.h"
#include "engine/callbackdismissal.h"
#include "engine/requestchecks.h"
#include "engine/zoaienginetransports.h"
#include "env/clientidentity.h"
#include "env/usagereporter.h"
#include "env/zoaichatutils.h"
#include "host/cloudnotify/metatypes.h"
#include "push/zoaienvelope.h"
#include "push/zoaitcpapi.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QStringList>
#include <QtCore/QThread>
#include <QtCore/QVector>
#include <QtNetwork/QNetworkAccessManager>
#include <exception>

namespace {

constexpr int kLongConnectionTimeoutMs = 5000;
constexpr int kHttpTimeoutMs = 150000;

const QStringList& httpMethods()
{
    static const QStringList methods { QStringLiteral("post"), QStringLiteral("get") };
    return methods;
}

QString text(const char* utf8)
{
    return utf8 ? QString::fromUtf8(utf8) : QString();
}

QJsonObject dataResult(const QJsonObject& error)
{
    return QJsonObject { { QStringLiteral("data"), error } };
}

// The answer to a request that is not sent at all: 60005 and the reason, which names the value.
QJsonObject refusal(UsageReceiveRecord& usage, const QString& requestId, const QString& reason)
{
    ZOAI_LOG_WARNING(QStringLiteral("ZoAiChatClientImpl::request refused request_id: [") + requestId
        + QStringLiteral("] reason: [") + reason + QStringLiteral("]"));
    usage.error_code = QString::number(ZoAiChat::ErrorCode::InvalidRequest);
    usage.error_msg = reason;
    return makeError(ZoAiChat::ErrorCode::InvalidRequest, reason);
}

// Caller values that are unsafe to build a request of: too deep or too large to serialise, or
// headers that would split a line or are the client's own. Empty when they pass. dataBytes gets
// the data's size as far as its check counted it; dataRefused whether the data itself is unsafe.
QString refusalOfCallerValues(const char* eventType, const QJsonValue& params,
    const QJsonValue& data, bool useHttp, qint64* dataBytes, bool* dataRefused)
{
    // The long connection's body wraps the data in one more object.
    const int depth = useHttp ? ZoAiChat::kMaxJsonDepth : ZoAiChat::kMaxJsonDepth - 1;
    const QString unsafeData
        = ZoAiChat::checkJsonValue(data, "data", depth, ZoAiChat::maxRequestBodyBytes(), dataBytes);
    *dataRefused = !unsafeData.isEmpty();
    QString refusal
        = ZoAiChat::checkJsonValue(params, "params", ZoAiChat::kMaxJsonDepth, qint64(-1));
    if (refusal.isEmpty())
        refusal = unsafeData;
    if (refusal.isEmpty())
        refusal = ZoAiChat::checkHeaderValues(eventType, params);
    return refusal;
}

// The size of the body {"action": action, "data": data} of a request that is refused before it
// is packed. Data that is itself unsafe is not walked again: the size is then at least this,
// with the data's part as its check counted it.
qint64 refusedBodySize(
    const QString& action, const QJsonValue& data, bool dataRefused, qint64 dataBytes)
{
    if (!dataRefused)
        return ZoAiChat::compactJsonSize(
            QJsonObject { { QStringLiteral("action"), action }, { QStringLiteral("data"), data } });
    const qint64 nullBytes = 4;
    return ZoAiChat::compactJsonSize(QJsonObject {
               { QStringLiteral("action"), action }, { QStringLiteral("data"), QJsonValue() } })
        - nullBytes + dataBytes;
}

QString refusalOfBodySize(const QByteArray& body)
{
    const qint64 limit = ZoAiChat::maxRequestBodyBytes();
    if (body.size() <= limit)
        return QString();
    return QStringLiteral("request body of %1 bytes is larger than the limit of %2 bytes")
        .arg(body.size())
        .arg(limit);
}

// Reports the acceptance event when the request entry is left, whichever way.
class AcceptanceReport
{
public:
    UsageReceiveRecord record;

    AcceptanceReport() = default;
    AcceptanceReport(const AcceptanceReport&) = delete;
    AcceptanceReport& operator=(const AcceptanceReport&) = delete;
    ~AcceptanceReport()
    {
        try {
            ZoAiChatUtils::reportReceiveEvent(record);
        } catch (...) {
            // A usage event is never worth more than the request itself.
        }
    }
};

} // namespace

ZoAiChatClientImpl::ZoAiChatClientImpl(QObject* parent)
    : ZoAiChatClientImpl(parent, productionTransports())
{ }

ZoAiChatClientImpl::ZoAiChatClientImpl(
    QObject* parent, std::unique_ptr<ZoAiEngineTransports> engineTransports)
    : QObject(parent)
    , deadlines([this](const QString& requestId) { onRequestTimeout(requestId); })
    , recentTimeouts(100)
    , transports(std::move(engineTransports))
    , network(transports->createNetwork())
{
    ai_notify::protocol::registerMetaTypes();
    qRegisterMetaType<ZoAiChat::RequestInfo>("ZoAiChat::RequestInfo");
    qRegisterMetaType<QList<ZoAiChat::RequestInfo>>("QList<ZoAiChat::RequestInfo>");
    ZOAI_LOG_INFO(QStringLiteral("ZoAiChatClientImpl::ZoAiChatClientImpl "));
}

ZoAiChatClientImpl::~ZoAiChatClientImpl()
{
    ZOAI_LOG_INFO(QStringLiteral("ZoAiChatClientImpl::~ZoAiChatClientImpl "));
}

void ZoAiChatClientImpl::request(const char* eventType, const char* action,
    const QJsonValue& params, const QJsonValue& data,
    std::function<bool(QJsonValue, bool)> callback)
{
    assertOwnThread();
    // Set once the caller has its answer or the request its registry entry; an unexpected
    // failure before that still owes the caller a final result.
    bool settled = false;
    // The stores to `settled` just before a return are read only when the call after them throws,
    // a path the static analyzer does not follow.
    // NOLINTBEGIN(clang-analyzer-deadcode.DeadStores)
    QString requestId;
    // Started first, so that it is reported even when something throws on the way.
    AcceptanceReport acceptance;
    UsageReceiveRecord& usage = acceptance.record;
    usage.role = QStringLiteral("server");
    usage.status = QStringLiteral("received");
    try {
        component = params[QLatin1String("component")].toString();
        const bool useHttp = params[QLatin1String("use_http")].toBool(false);
        // Nothing is built of the caller's values before they are known to be safe: packing
        // serialises the data and turns parameters into headers.
        qint64 dataBytes = 0;
        bool dataRefused = false;
        const QString unsafe
            = refusalOfCallerValues(eventType, params, data, useHttp, &dataBytes, &dataRefused);
        if (!unsafe.isEmpty()) {
            requestId = params[QLatin1String("request_id")].toString();
            if (requestId.isEmpty() || ZoAiChat::isUnsafeHeaderValue(requestId))
                requestId = QString::fromStdString(ZoAiChat::generateRequestId());
            usage.component = component;
            usage.request_id = requestId;
            usage.action = text(action);
            usage.use_http = useHttp;
            usage.size = quint64(refusedBodySize(usage.action, data, dataRefused, dataBytes));
            usage.api_path = resolveApiPath(action, params, data);
            usage.api_method = params[QLatin1String("api_method")].toString().toLower();
            settled = true;
            answerAtOnce(callback, refusal(usage, requestId, unsafe));
            return;
        }
        // An HTTP request sends its data alone: its envelope's body is only counted, for the
        // acceptance event.
        qint64 envelopeBytes = 0;
        ZoAiChat::RequestInfo request
            = pack(eventType, action, params, data, useHttp ? &envelopeBytes : nullptr);
        if (!useHttp)
            envelopeBytes = request.body.size();
        requestId = request.requestId;
        const QString apiPath = resolveApiPath(action, params, data);
        const QString apiMethod = params[QLatin1String("api_method")].toString().toLower();
        const bool invalid = useHttp
            && !(!apiPath.isEmpty() && !apiMethod.isEmpty() && httpMethods().contains(apiMethod));
        // What the request would send: its headers, its path on the base URL, its body.
        QString unsafeRequest = ZoAiChat::checkHeaderSet(request.header);
        if (unsafeRequest.isEmpty() && useHttp && !invalid)
            unsafeRequest = ZoAiChat::checkApiPath(apiPath);
        QByteArray httpBody;
        if (unsafeRequest.isEmpty() && useHttp && !invalid) {
            httpBody = QJsonDocument(data.isObject() ? data.toObject() : QJsonObject())
                           .toJson(QJsonDocument::Compact);
            unsafeRequest = refusalOfBodySize(httpBody);
        } else if (unsafeRequest.isEmpty() && !useHttp) {
            unsafeRequest = refusalOfForeignEnvelopeId(request);
            if (unsafeRequest.isEmpty())
                unsafeRequest = refusalOfBodySize(request.body);
        }
        const int timeoutMs = params[QLatin1String("timeout_ms")].toInt(
            useHttp ? kHttpTimeoutMs : kLongConnectionTimeoutMs);
        ZOAI_LOG_INFO(QStringLiteral("ZoAiChatClientImpl::request request_id: [")
            + request.requestId + QStringLiteral("] event_type: [") + text(eventType)
            + QStringLiteral("] action: [") + text(action) + QStringLiteral("] component: [")
            + component + QStringLiteral("] timeout_ms: [") + QString::number(timeoutMs)
            + QStringLiteral("] use_http: [") + QString::number(useHttp ? 1 : 0)
            + QStringLiteral("] http_api: [") + apiMethod + QLatin1Char(' ') + apiPath
            + QStringLiteral("]"));
        usage.component = component;
        usage.request_id = request.requestId;
        usage.action = request.action;
        usage.size = static_cast<quint64>(envelopeBytes);
        usage.use_http = useHttp;
        usage.api_path = apiPath;
        usage.api_method = apiMethod;
        request.useHttp = useHttp;
        request.apiPath = apiPath;
        request.apiMethod = apiMethod;

        if (!unsafeRequest.isEmpty()) {
            settled = true;
            answerAtOnce(callback, refusal(usage, request.requestId, unsafeRequest));
            return;
        }
        if (invalid) {
            ZOAI_LOG_WARNING(QStringLiteral("ZoAiChatClientImpl::request invalid HTTP request"));
            usage.error_code = QString::number(ZoAiChat::ErrorCode::InvalidHttp);
            usage.error_msg = QString::fromUtf8(ZoAiChat::ErrorText::InvalidHttp);
            settled = true;
            answerAtOnce(callback,
                makeError(ZoAiChat::ErrorCode::InvalidHttp, ZoAiChat::ErrorText::InvalidHttp));
            return;
        }

        if (useHttp) {
            request.registration = registerRequest(request, callback, timeoutMs);
            settled = true;
            request.header = ZoAiChat::convertHeaderNames(
                request.header, ZoAiChat::HeaderNameDirection::EnvelopeToHttp);
            request.body = std::move(httpBody);
            const bool detailed = params.isObject() && !params.toObject().isEmpty();
            const bool privatization
                = detailed && params[QLatin1String("privatization")].toBool(false);
            const bool enableV5 = detailed && params[QLatin1String("enable_v5")].toBool(false);
            ZoAiChat::StreamInfo& record = streams[request.requestId];
            record.privatization = privatization;
            if (enableV5) {
                ZoAiChat::toV5HeaderSet(params[QLatin1String("component")].toString(), request);
                record.enableV5 = true;
            }
            sendHttpReqeust(request, enableV5, privatization);
            return;
        }

        if (getAgent()) {
            ZoAiChat::TcpApi::addSignature(request.header, request);
            request.registration = registerRequest(request, callback, timeoutMs);
            settled = true;
            sendBuffer.append(request);
            trySendBuffer();
            return;
        }
        ZOAI_LOG_WARNING(QStringLiteral("ZoAiChatClientImpl::request agent is nullptr"));
        usage.error_code = QString::number(ZoAiChat::ErrorCode::NotConnected);
        usage.error_msg = QStringLiteral("agent is nullptr");
        settled = true;
        answerAtOnce(callback, notConnectedError());
        // The acceptance report goes out as `acceptance` leaves the scope, after the answer.
    } catch (const std::exception& e) {
        ZOAI_LOG_WARNING(QStringLiteral("ZoAiChatClientImpl::request request_id: [") + requestId
            + QStringLiteral("] failed: [") + QString::fromUtf8(e.what()) + QStringLiteral("]"));
    } catch (...) {
        ZOAI_LOG_WARNING(QStringLiteral("ZoAiChatClientImpl::request request_id: [") + requestId
            + QStringLiteral("] failed"));
    }
    // NOLINTEND(clang-analyzer-deadcode.DeadStores)
    // Only reached after an exception. A registered request ends with its timer; one that is not
    // registered would otherwise never hear back.
    if (!settled) {
        try {
            answerAtOnce(callback, notConnectedError());
        } catch (...) { }
    }
}

void ZoAiChatClientImpl::answerAtOnce(
    const std::function<bool(QJsonValue, bool)>& callback, const QJsonObject& error)
{
    if (!callback)
        return;
    const CallbackScope running(*this);
    callback(dataResult(error), true);
}

quint64 ZoAiChatClientImpl::registerRequest(const ZoAiChat::RequestInfo& request,
    std::function<bool(QJsonValue, bool)> callback, int timeoutMs)
{
    assertOwnThread();
    // A record whose final result has gone out belongs to a request that is over; its caller may
    // be sending it again under the same id from inside that very result. The new request starts
    // with a record of its own. (Taken out before it is destroyed, as in finishRequest.)
    QVector<ZoAiChat::StreamInfo> over;
    const auto existing = streams.find(request.requestId);
    if (existing != streams.end() && existing->isOver()) {
        over.append(std::move(existing.value()));
        streams.erase(existing);
    }
    endReplacedRequest(request.requestId);
    // operator[] inserts a default record (with a new timer) or yields the existing one.
    ZoAiChat::StreamInfo& record = streams[request.requestId];
    record.registration = ++registrations;
    record.requestId = request.requestId;
    record.callback = std::move(callback);
    record.action = request.action;
    const auto componentHeader = request.header.find("component");
    record.component = componentHeader != request.header.end()
        ? QString::fromStdString(componentHeader->second)
        : QString();
    record.useHttp = request.useHttp;
    record.apiPath = request.apiPath;
    record.apiMethod = request.apiMethod;

    // A reused record keeps its timer.
    record.timer->attach(&deadlines, request.requestId);
    // A negative interval would leave the timer stopped and the request without an end; such a
    // request times out at the next turn of the event loop instead.
    record.timer->start(timeoutMs < 0 ? 0 : timeoutMs);
    watchDismissal(record);
    return record.registration;
}

QString ZoAiChatClientImpl::refusalOfForeignEnvelopeId(const ZoAiChat::RequestInfo& request) const
{
    // Answers of the long connection find their request by the envelope's id alone: an id of
    // another request in flight would hand this one's answers to it.
    const auto header = request.header.find("request_id");
    if (header == request.header.end())
        return QString();
    const QString named = QString::fromStdString(header->second);
    if (named == request.requestId)
        return QString();
    const auto other = streams.constFind(named);
    if (other == streams.constEnd() || other->isOver())
        return QString();
    return QStringLiteral("\"api_header\" request id [%1] names another request in flight")
        .arg(named);
}

void ZoAiChatClientImpl::finishRequest(const QString& requestId)
{
    assertOwnThread();
    // Take the records out first: destroying one may run code (a callback's captures) that looks
    // at the registry.
    QVector<ZoAiChat::StreamInfo> removed;
    for (auto it = streams.find(requestId); it != streams.end() && it.key() == requestId;) {
        removed.append(std::move(it.value()));
        it = streams.erase(it);
    }
}

ZoAiChat::RequestInfo ZoAiChatClientImpl::pack(const char* eventType, const char* action,
    const QJsonValue& params, const QJsonValue& data, qint64* bodyBytes)
{
    ZoAiChat::EnvelopeValues values;
    values.eventType = eventType ? QByteArray(eventType) : QByteArray();
    values.action = text(action);
    values.component = params[QLatin1String("component")].toString();
    values.apiVer = params[QLatin1String("api_ver")].toString();
    values.requestId = params[QLatin1String("request_id")].toString();
    if (values.requestId.isEmpty())
        values.requestId = QString::fromStdString(ZoAiChat::generateRequestId());
    values.extraHeaders = params[QLatin1String("api_header")].toObject();
    values.useSse = params[QLatin1String("use_sse")] == QJsonValue(true);
    values.data = data;
    return ZoAiChat::packEnvelope(values, bodyBytes);
}

QString ZoAiChatClientImpl::resolveApiPath(
    const char* action, const QJsonValue& params, const QJsonValue& data)
{
    QString path = params[QLatin1String("api_path")].toString();
    // Without a place marker QString::arg would only warn.
    if (path.contains(QLatin1Char('%')) && text(action) == QLatin1String("close_session")
        && isIntranetMode())
        path = path.arg(data[QLatin1String("chat_sess_id")].toString());
    return path;
}

void ZoAiChatClientImpl::addResultSection(
    const QString& requestId, unsigned index, QJsonValue value, bool isLast, qint64 bytes)
{
    assertOwnThread();
    auto it = streams.find(requestId);
    if (it == streams.end()) {
        ZOAI_LOG_WARNING(QStringLiteral("ZoAiChatClientImpl::addResultSection request_id: [")
            + requestId + QStringLiteral("] try add invalid section"));
        return;
    }
    it->receivedBytes += bytes;
    if (it->addResultSection(index, std::move(value), isLast))
        dispatchResultSection(requestId, isLast, true);
}

void ZoAiChatClientImpl::dispatchResultSection(QString requestId, bool isLast, bool byServer)
{
    auto it = streams.find(requestId);
    if (it == streams.end())
        return;
    // Each section leaves the record before its callback runs. The callback may end the request,
    // send it again under its id (a record and a timer of its own), start others, or give back the
    // last reference to this engine; so the record is looked up again after each one, and once it
    // is not this request's any more, the rest is not this caller's either.
    const quint64 registration = it->registration;
    ZoAiChat::StreamInfo::Delivery next;
    while (!isAbandoned() && it->takeNextSection(&next)) {
        const bool finished = next.finished;
        bool answered = false;
        {
            const CallbackScope running(*this);
            answered = ZoAiChat::deliverSection(requestId, it->callback, std::move(next));
        }
        it = streams.find(requestId);
        if (it == streams.end() || it->registration != registration)
            return;
        if (!finished && it->useHttp && ZoAiChat::isDismissal(it->callback, answered)) {
            endDismissedRequest(requestId, registration);
            return;
        }
    }
    if (isAbandoned())
        return;
    if (it->isOver())
        ZoAiChat::logAllDispatched(requestId, it->lastIndex);
    ZoAiChatUtils::reportReceiveSummary(*it, isLast, byServer);
    if (it->isOver())
        finishRequest(requestId);
}

void ZoAiChatClientImpl::dispatchDetached(ZoAiChat::StreamInfo& record, bool byServer)
{
    if (isAbandoned())
        return;
    ZoAiChat::StreamInfo::Delivery next;
    while (!isAbandoned() && record.takeNextSection(&next)) {
        const CallbackScope running(*this);
        ZoAiChat::deliverSection(record.requestId, record.callback, std::move(next));
    }
    if (isAbandoned())
        return;
    if (record.isOver())
        ZoAiChat::logAllDispatched(record.requestId, record.lastIndex);
    ZoAiChatUtils::reportReceiveSummary(record, true, byServer);
}

void ZoAiChatClientImpl::onRequestTimeout(const QString& requestId)
{
    assertOwnThread();
    auto it = streams.find(requestId);
    if (it == streams.end())
        return;
    if (it->transportState != 0) {
        // Only what the late answer's usage event needs: the caller's callback (and with it the
        // client's delivery target) and the queued sections must not outlive the request.
        auto* snapshot = new ZoAiChat::StreamInfo(*it);
        snapshot->callback = nullptr;
        snapshot->sections = ZoAiChat::SectionQueue();
        recentTimeouts.insert(requestId, snapshot, 1);
    }

    QJsonObject error;
    if (it->useHttp) {
        error = makeError(ZoAiChat::ErrorCode::HttpTimeout, ZoAiChat::ErrorText::WaitTimeout);
        if (it->reply)
            it->reply->deleteLater();
    } else if (it->transportState != 0) {
        error = waitResponseTimeoutError();
    } else {
        error = notConnectedError();
    }

    failRequest(requestId, error, false);
}

void ZoAiChatClientImpl::failRequest(
    const QString& requestId, const QJsonValue& error, bool byServer)
{
    assertOwnThread();
    auto it = streams.find(requestId);
    if (it == streams.end())
        return;
    // A request whose final result is on its way has nothing more to receive.
    if (it->throwError(error, byServer))
        dispatchResultSection(requestId, true, byServer);
}

void ZoAiChatClientImpl::assertOwnThread() const
{
    Q_ASSERT_X(QThread::currentThread() == thread(), "ZoAiChatClientImpl",
        "the engine's registry is for its own thread only");
}

const ZoAiChat::StreamInfo* ZoAiChatClientImpl::findRequest(const QString& requestId) const
{
    assertOwnThread();
    const auto it = streams.constFind(requestId);
    return it != streams.constEnd() ? &it.value() : nullptr;
}

QStringList ZoAiChatClientImpl::requestIds() const
{
    assertOwnThread();
    return streams.keys();
}
