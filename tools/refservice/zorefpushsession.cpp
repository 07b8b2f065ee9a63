/*
 * Serves one WebSocket connection that carries Thrift frames, from the upgrade to the close. A
 * read loop decodes one message at a time and admits only a hello until the user is authenticated.
 * After that, each data frame is verified and answered either by the upstream model, whose events
 * arrive later, or by the built-in assistant, whose sections are encoded beforehand and paced by a
 * timer. Both kinds of answer, and the errors, go through one outgoing queue that keeps a single
 * write in flight. Pending handlers own the session, and the closing flag stops further reads and
 * sends.
 */
#include "zorefpushsession.h"

#include "gen-cpp/pushgateway_types.h"
#include "zocompactdecoder.h"
#include "zorefassistant.h"
#include "zorefpayloadverifier.h"
#include "zorefupstream.h"
#include "zorefupstreamturn.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <algorithm>
#include <chrono>
#include <numeric>
#include <random>
#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/transport/TBufferTransports.h>

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;

namespace zoai::refservice {

namespace {

constexpr std::int32_t kProtocolVersion = 1;
// A data frame of another kind is refused with code 40004, but the connection stays open.
constexpr std::int32_t kKindRequestEnvelope = 30;

std::string encodeFrame(const zoai::pushgw::Frame& frame)
{
    using apache::thrift::protocol::TCompactProtocol;
    using apache::thrift::transport::TMemoryBuffer;
    auto buffer = std::make_shared<TMemoryBuffer>();
    TCompactProtocol protocol(buffer);
    frame.write(&protocol);
    // Returns a copy of the bytes, so the frame can wait in a queue after the memory buffer is
    // gone.
    return buffer->getBufferAsString();
}

bool decodeFrame(net::const_buffer bytes, zoai::pushgw::Frame& frame)
{
    return ZoCompactDecoder::decode(bytes.data(), bytes.size(), frame);
}

/// How long the client waits for the next section: longer than the upstream may stay silent,
/// so that a stalled model reaches the client as the service's time-out answer, not its own.
std::string waitSeconds(const ZoRefUpstream& upstream)
{
    // Integer seconds plus a margin of 10, but at least 60: a time-out of 30000 ms gives 40 and so
    // "60", while 120000 ms gives "130".
    return std::to_string(std::max(60, upstream.timeoutMs() / 1000 + 10));
}

} // namespace

/// The frames of one answer, in the order they go out, and how far sending got.
struct ZoRefPushSession::StreamJob
{
    explicit StreamJob(const net::any_io_executor& executor)
        : timer(executor)
    { }

    // Encoded frames, each moved out as it is sent, so an entry before next must not be read
    // again.
    std::vector<std::string> frames;
    std::size_t next = 0;
    // Pause before each frame, the first one included; 0 queues the frames without waiting.
    int delayMs = 0;
    // Number of frames after which the connection is dropped, duplicates counted; 0 means no drop.
    // A value above the number of frames is never reached.
    int dropAfter = 0;
    net::steady_timer timer;
};

// Both timers run on the stream's executor, so their handlers are dispatched where the stream's
// own handlers are.
ZoRefPushSession::ZoRefPushSession(TlsStream&& stream, std::shared_ptr<ZoRefServiceState> state)
    : ws(std::move(stream))
    , state(std::move(state))
    , helloTimer(ws.get_executor())
    , freezeTimer(ws.get_executor())
{ }

ZoRefPushSession::~ZoRefPushSession()
{
    cancelUpstreamTurns();
}

void ZoRefPushSession::run(const http::request<http::string_body>& request)
{
    // The WebSocket layer has its own time-outs, set below. The timer of the TCP stream must be
    // off, or the two would interfere.
    beast::get_lowest_layer(ws).expires_never();
    websocket::stream_base::timeout timeout {};
    timeout.handshake_timeout = std::chrono::seconds(10);
    timeout.idle_timeout = std::chrono::milliseconds(state->config.idleTimeoutMs);
    // Without keep-alive pings an idle client is not probed before the idle time-out ends the
    // connection.
    timeout.keep_alive_pings = false;
    ws.set_option(timeout);
    // A longer message fails the read, so it ends the session through the error path of onRead and
    // gets no error frame.
    ws.read_message_max(state->config.maxFrameBytes);
    ws.binary(true);
    ws.async_accept(
        request, beast::bind_front_handler(&ZoRefPushSession::onAccept, shared_from_this()));
}

void ZoRefPushSession::onAccept(beast::error_code ec)
{
    if (ec)
        return;
    // Counts completed upgrades only. The connection number comes from the shared state, so
    // sessions do not reuse each other's: 7 becomes "c7", which the hello answer reports.
    state->upgrades++;
    connectionId = "c" + std::to_string(state->nextConnectionId++);
    // A client that never says who it is does not keep a connection.
    helloTimer.expires_after(std::chrono::seconds(10));
    // The handler owns the session, so the timer has to be cancelled for the session to end early.
    // It checks authenticated as well, because a timer that has already expired still runs its
    // handler without an error after a cancel.
    helloTimer.async_wait([self = shared_from_this()](beast::error_code timerEc) {
        if (!timerEc && !self->authenticated)
            self->sendError(408, "hello expected", 0, true, false);
    });
    doRead();
}

void ZoRefPushSession::doRead()
{
    ws.async_read(buffer, beast::bind_front_handler(&ZoRefPushSession::onRead, shared_from_this()));
}

void ZoRefPushSession::onRead(beast::error_code ec, std::size_t)
{
    if (ec) {
        helloTimer.cancel();
        // The client is gone: so is the reason to go on asking the model.
        cancelUpstreamTurns();
        return; // closed, dropped or timed out: the session ends with its last handler
    }
    // Read in place: the flat buffer holds the whole message in one piece.
    zoai::pushgw::Frame frame;
    // A text message counts as malformed even if its bytes would decode. The buffer is consumed
    // only after decoding, because the decoder works on those very bytes.
    const bool decoded = ws.got_binary() && decodeFrame(buffer.data(), frame);
    buffer.consume(buffer.size());
    if (!decoded) {
        sendError(400, "malformed frame", 0, true, false);
        // No new read is started after a fatal error; the pending write keeps the session alive
        // until the error frame is out.
        return;
    }
    handleFrame(frame);
    // Set when handling the frame led to a fatal error. Reading on would accept requests that can
    // no longer be answered.
    if (closing)
        return;
    if (freezeMs > 0) {
        // The test option "freeze_ms": a peer that stops reading answers no pings either.
        freezeTimer.expires_after(std::chrono::milliseconds(freezeMs));
        // Reset so that one request causes one pause; the next frame is followed by a normal read
        // unless it asks for a pause itself.
        freezeMs = 0;
        freezeTimer.async_wait([self = shared_from_this()](beast::error_code timerEc) {
            if (!timerEc && !self->closing)
                self->doRead();
        });
        return;
    }
    doRead();
}

void ZoRefPushSession::handleFrame(const zoai::pushgw::Frame& frame)
{
    // The hello must come first and only once: data before it is fatal, and so is a second hello
    // after it. The presence flag is tested along with the kind because a frame can name a kind
    // and lack its content.
    if (!authenticated) {
        if (frame.kind == zoai::pushgw::FrameKind::HELLO && frame.__isset.hello)
            handleHello(frame);
        else
            sendError(400, "hello expected", 0, true, false);
        return;
    }
    if (frame.kind == zoai::pushgw::FrameKind::DATA && frame.__isset.data)
        handleData(frame);
    else
        sendError(400, "unexpected frame", 0, true, false);
}

void ZoRefPushSession::handleHello(const zoai::pushgw::Frame& frame)
{
    const auto& hello = frame.hello;
    if (hello.protocol_version != kProtocolVersion) {
        sendError(400, "unsupported protocol version", 0, true, false);
        return;
    }
    const auto& config = state->config;
    auto user = config.users.find(hello.user_id);
    // A user stored with an empty session value cannot log in, not even by sending an empty
    // session id. The sizes must be compared before std::equal, which would otherwise read past
    // the end of a shorter session id.
    const bool sessionOk = user != config.users.end() && !user->second.empty()
        && user->second.size() == hello.session_id.size()
        && std::equal(user->second.begin(), user->second.end(), hello.session_id.begin());
    if (!sessionOk) {
        state->helloRefused++;
        sendError(401, "invalid session", 0, true, true);
        return;
    }
    // Checked after the session, so a denied user with a wrong session id gets 401, and 403 is
    // told only to one who presented the right session.
    if (config.denied.count(hello.user_id)) {
        state->helloRefused++;
        sendError(403, "user denied", 0, true, true);
        return;
    }
    authenticated = true;
    helloTimer.cancel();
    state->helloAccepted++;
    zoai::pushgw::Frame ack;
    ack.kind = zoai::pushgw::FrameKind::HELLO_ACK;
    ack.__set_hello_ack({});
    ack.hello_ack.connection_id = connectionId;
    ack.hello_ack.__set_ping_interval_ms(config.pingIntervalMs);
    ack.hello_ack.__set_max_frame_bytes(static_cast<std::int64_t>(config.maxFrameBytes));
    send(encodeFrame(ack));
}

void ZoRefPushSession::handleData(const zoai::pushgw::Frame& frame)
{
    state->dataFrames++;
    const auto& data = frame.data;
    // Zero stands for "no id" in sendError, so an error about such a request could not name it.
    // That makes it fatal, unlike a refused payload.
    if (data.id == 0) {
        sendError(400, "data id 0", 0, true, false);
        return;
    }
    if (data.kind != kKindRequestEnvelope) {
        sendError(40004, "unsupported payload kind", data.id, false, false);
        return;
    }
    ZoRefVerifiedRequest request;
    const ZoRefVerifyResult verdict
        = verifyPayload(data.payload, state->config.accessId, state->config.signKey, request);
    // A refusal ends this request, not the connection. With a request id it goes out as a regular
    // answer, otherwise as an error frame that names the data id. A bad signature with a known
    // request id, for example, gives code 40103 under status "401".
    if (verdict != ZoRefVerifyResult::Ok) {
        state->refusedPayloads++;
        if (request.requestId.empty())
            sendError(static_cast<int>(verdict), verifyResultText(verdict), data.id, false, false);
        else
            sendRefusal(data.id, data.business_id, request.requestId, static_cast<int>(verdict),
                verifyResultText(verdict),
                verdict == ZoRefVerifyResult::Undecodable ? "400" : "401");
        return;
    }
    // Reached only with a verified payload. A false result means nothing was sent yet, so the
    // built-in assistant must still answer.
    if (state->upstream && forwardToUpstream(data.id, data.business_id, request))
        return;
    const ZoRefAnswer answer = answerRequest(request.body, request.requestId, state->config.reply);
    if (answer.code != 0) {
        sendRefusal(data.id, data.business_id, request.requestId, answer.code, answer.msg, "400");
        return;
    }
    // Only stored here; onRead acts on it once this frame is handled, so the answer is already
    // being sent while reading pauses.
    freezeMs = answer.options.freezeMs;
    startAnswer(data.id, data.business_id, request, answer);
}

void ZoRefPushSession::sendRefusal(std::int64_t id, std::int32_t, const std::string& requestId,
    int code, const std::string& msg, const char* status)
{
    zoai::pushgw::Frame frame;
    frame.kind = zoai::pushgw::FrameKind::DATA_RESP;
    // Filling data_resp in place does not mark it as present, so the flag is set by hand.
    frame.__isset.data_resp = true;
    frame.data_resp.id = id;
    frame.data_resp.__set_last(true);
    auto& header = frame.data_resp.item.header;
    header["request_id"] = requestId;
    // A refusal is a complete answer of one section, hence number 1, finished and last at once.
    header["response_order_seq"] = "1";
    header["response_finished"] = "true";
    header["status"] = status;
    frame.data_resp.item.body = errorBody(code, msg);
    send(encodeFrame(frame));
}

void ZoRefPushSession::startAnswer(std::int64_t id, std::int32_t businessId,
    const ZoRefVerifiedRequest& request, const ZoRefAnswer& answer)
{
    const int count = static_cast<int>(answer.sections.size());
    std::vector<int> order(static_cast<std::size_t>(count));
    // Sections are numbered from 1 because the number is sent as response_order_seq; section n is
    // found at sections[n - 1].
    std::iota(order.begin(), order.end(), 1);
    if (answer.options.shuffle) {
        // Seeded from the answer, so the same seed repeats the same order within one build.
        std::mt19937 rng(answer.seed);
        std::shuffle(order.begin(), order.end(), rng);
    }
    // Doubling follows the shuffle, so copies stay next to each other: 2, 3, 1 becomes 2, 2, 3, 3,
    // 1, 1.
    if (answer.options.duplicate) {
        std::vector<int> doubled;
        doubled.reserve(order.size() * 2u);
        for (int index : order) {
            doubled.push_back(index);
            doubled.push_back(index);
        }
        order.swap(doubled);
    }

    auto job = std::make_shared<StreamJob>(ws.get_executor());
    job->delayMs = answer.options.delayMs;
    job->dropAfter = answer.options.dropAfter;
    job->frames.reserve(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        const int index = order[i];
        // Finished belongs to the highest section number, not to the last frame sent. With the
        // order 3, 1, 2 the first frame is marked finished, while the "last" flag below goes on
        // the third. With duplicates, both copies of the final section are marked finished.
        const bool finished = index == count;
        zoai::pushgw::Message item;
        item.header["request_id"] = request.requestId;
        item.header["response_order_seq"] = std::to_string(index);
        item.header["response_finished"] = finished ? "true" : "false";
        item.header["status"] = "200";
        item.header["response_wait_timeout"] = "60";
        item.body = answer.options.notJson
            ? "section " + std::to_string(index) + " is not JSON {"
            : sectionBody(answer.sections[static_cast<std::size_t>(index - 1)], index, finished);
        zoai::pushgw::Frame frame;
        if (answer.options.asPush) {
            frame.kind = zoai::pushgw::FrameKind::PUSH;
            frame.__isset.push = true;
            // A push frame carries no data id and no "last" flag; the client can match it by the
            // request_id header and see the end by response_finished.
            frame.push.business_id = businessId;
            frame.push.item = std::move(item);
        } else {
            frame.kind = zoai::pushgw::FrameKind::DATA_RESP;
            frame.__isset.data_resp = true;
            frame.data_resp.id = id;
            frame.data_resp.item = std::move(item);
            if (i + 1 == order.size())
                frame.data_resp.__set_last(true);
        }
        job->frames.push_back(encodeFrame(frame));
    }
    sendNext(job);
}

void ZoRefPushSession::sendNext(const std::shared_ptr<StreamJob>& job)
{
    if (closing)
        return;
    const auto dropReached = [&job] {
        return job->dropAfter > 0 && job->next >= static_cast<std::size_t>(job->dropAfter);
    };
    // Tested before the end of the frames, so a drop count equal to the number of frames still
    // drops the connection after a complete answer.
    if (dropReached()) {
        // Let the sections already queued reach the wire before the connection goes.
        job->timer.expires_after(std::chrono::milliseconds(50));
        job->timer.async_wait(
            [self = shared_from_this(), job](beast::error_code) { self->drop(); });
        return;
    }
    if (job->next >= job->frames.size())
        return;
    if (job->delayMs > 0) {
        job->timer.expires_after(std::chrono::milliseconds(job->delayMs));
        // The handler holds the job and the session, and nothing else owns the job between two
        // frames. The closing flag is tested again because the connection may have begun to close
        // during the pause.
        job->timer.async_wait([self = shared_from_this(), job](beast::error_code ec) {
            if (ec || self->closing)
                return;
            self->send(std::move(job->frames[job->next++]));
            self->state->sectionsSent++;
            self->sendNext(job);
        });
        return;
    }
    while (job->next < job->frames.size() && !dropReached()) {
        send(std::move(job->frames[job->next++]));
        state->sectionsSent++;
    }
    // Calls itself once more only to arm the drop timer; the frames up to the drop count are
    // already queued.
    if (dropReached())
        sendNext(job);
}

bool ZoRefPushSession::forwardToUpstream(
    std::int64_t id, std::int32_t businessId, const ZoRefVerifiedRequest& request)
{
    QJsonParseError parseError {};
    // The byte array refers to the body without copying it, so request must outlive the parsing,
    // which it does as the caller's object.
    const QJsonDocument doc = QJsonDocument::fromJson(
        QByteArray::fromRawData(request.body.data(), static_cast<int>(request.body.size())),
        &parseError);
    if (parseError.error != QJsonParseError::NoError || !doc.isObject()
        || doc.object().value(QStringLiteral("action")).toString() != QLatin1String("chat"))
        return false; // the built-in assistant answers or refuses it
    const QJsonObject data = doc.object().value(QStringLiteral("data")).toObject();
    ZoRefTurnRequest turn;
    if (!readTurnRequest(data, turn)) {
        sendRefusal(id, businessId, request.requestId, 40007, "question missing", "400");
        // True although the model was not asked: the refusal is the answer, and false would make
        // the built-in assistant send a second one.
        return true;
    }
    // Test option of the connection, as for the built-in assistant: stop reading for a while.
    freezeMs = std::clamp(data.value(QStringLiteral("freeze_ms")).toInt(0), 0, 60000);
    startUpstreamTurn(id, request.requestId, std::move(turn));
    return true;
}

void ZoRefPushSession::startUpstreamTurn(
    std::int64_t id, const std::string& requestId, ZoRefTurnRequest turn)
{
    // Turns are keyed by a counter of the session, since the client chooses the data id and
    // nothing here stops it from repeating one while a turn is open.
    const std::uint64_t job = nextUpstreamJob++;
    // The session owns the turn through upstreamJobs, so a strong pointer in the turn's events
    // would form a cycle and keep both alive.
    std::weak_ptr<ZoRefPushSession> weak = shared_from_this();
    ZoRefUpstreamTurn::Events events;
    events.section = [weak, job](const std::string& text, ZoRefTextKind kind) {
        if (auto self = weak.lock())
            self->sendUpstreamSection(job, text, kind, false, {});
    };
    events.finish = [weak, job](const std::string& reason) {
        if (auto self = weak.lock())
            self->sendUpstreamSection(job, {}, ZoRefTextKind::Answer, true, reason);
    };
    events.fail = [weak, job](const ZoRefUpstreamError& error) {
        if (auto self = weak.lock())
            self->sendUpstreamError(job, error);
    };
    auto upstreamTurn = std::make_shared<ZoRefUpstreamTurn>(
        ws.get_executor(), state->upstream, std::move(turn), std::move(events));
    // Stored before start, so that even an event raised during start finds its job.
    upstreamJobs[job] = UpstreamJob { upstreamTurn, id, requestId };
    upstreamTurn->start();
}

void ZoRefPushSession::sendUpstreamSection(std::uint64_t job, const std::string& text,
    ZoRefTextKind kind, bool finished, const std::string& reason)
{
    const auto it = upstreamJobs.find(job);
    // The job was finished, failed or cancelled, so a late event is ignored and nothing follows
    // the last frame of an answer.
    if (it == upstreamJobs.end())
        return;
    // Reasoning and answer sections share one count: one reasoning section, one answer section and
    // the closing section are numbered 1, 2 and 3.
    const int index = it->second.nextIndex++;
    zoai::pushgw::Frame frame;
    frame.kind = zoai::pushgw::FrameKind::DATA_RESP;
    frame.__isset.data_resp = true;
    frame.data_resp.id = it->second.dataId;
    auto& header = frame.data_resp.item.header;
    header["request_id"] = it->second.requestId;
    header["response_order_seq"] = std::to_string(index);
    header["response_finished"] = finished ? "true" : "false";
    header["status"] = "200";
    header["response_wait_timeout"] = waitSeconds(*state->upstream);
    // The final section carries no text of its own: the model's last words are already out,
    // and it says why the answer ended ("stop", or "length" for a cut-off answer).
    frame.data_resp.item.body = kind == ZoRefTextKind::Reasoning
        ? reasoningSectionBody(text, index)
        : sectionBody(text, index, finished, reason);
    if (finished) {
        frame.data_resp.__set_last(true);
        // The iterator is invalid from here on; everything needed from the job is already in the
        // frame.
        upstreamJobs.erase(it);
    }
    send(encodeFrame(frame));
    state->sectionsSent++;
}

void ZoRefPushSession::sendUpstreamError(std::uint64_t job, const ZoRefUpstreamError& error)
{
    const auto it = upstreamJobs.find(job);
    if (it == upstreamJobs.end())
        return;
    zoai::pushgw::Frame frame;
    frame.kind = zoai::pushgw::FrameKind::DATA_RESP;
    frame.__isset.data_resp = true;
    frame.data_resp.id = it->second.dataId;
    frame.data_resp.__set_last(true);
    auto& header = frame.data_resp.item.header;
    header["request_id"] = it->second.requestId;
    // Continues the numbering of the sections already sent: an error after two sections is number
    // 3, and one before any section is number 1.
    header["response_order_seq"] = std::to_string(it->second.nextIndex);
    header["response_finished"] = "true";
    header["status"] = std::to_string(error.httpStatus());
    header["response_wait_timeout"] = waitSeconds(*state->upstream);
    frame.data_resp.item.body = errorBody(error.code(), error.msg());
    upstreamJobs.erase(it);
    send(encodeFrame(frame));
}

void ZoRefPushSession::cancelUpstreamTurns()
{
    // The map is emptied before any turn is cancelled. An event raised by a cancel then finds no
    // job, and cannot change the map while it is being walked.
    auto jobs = std::move(upstreamJobs);
    upstreamJobs.clear();
    for (auto& entry : jobs)
        entry.second.turn->cancel();
}

void ZoRefPushSession::sendError(
    int code, const std::string& msg, std::int64_t id, bool fatal, bool denied)
{
    zoai::pushgw::Frame frame;
    frame.kind = zoai::pushgw::FrameKind::ERROR;
    frame.__isset.error = true;
    frame.error.code = code;
    frame.error.msg = msg;
    // Id 0 leaves the field unset, which marks an error about the connection and not about one
    // request.
    if (id != 0)
        frame.error.__set_id(id);
    frame.error.__set_fatal(fatal);
    frame.error.__set_denied(denied);
    // A fatal error is the last frame of the connection: it is sent after the frames already
    // queued, and then the connection closes.
    send(encodeFrame(frame), fatal);
}

void ZoRefPushSession::send(std::string bytes, bool closeAfter)
{
    if (closing)
        return;
    // Set when the frame is queued, not when it is written, so nothing can be queued behind the
    // closing frame.
    if (closeAfter)
        closing = true;
    outgoing.push_back(Outgoing { std::move(bytes), closeAfter });
    // A WebSocket stream allows one write at a time. The frame being written stays at the front
    // until onWrite, so a size of 1 means that no write is running.
    if (outgoing.size() == 1)
        doWrite();
}

void ZoRefPushSession::doWrite()
{
    // The buffer only points at the bytes of the front entry. Appending to a deque leaves
    // references to its elements valid, so frames may be queued during the write.
    ws.async_write(net::buffer(outgoing.front().bytes),
        beast::bind_front_handler(&ZoRefPushSession::onWrite, shared_from_this()));
}

void ZoRefPushSession::onWrite(beast::error_code ec, std::size_t)
{
    if (ec) {
        outgoing.clear();
        cancelUpstreamTurns(); // the connection is broken: no answer can reach the client
        return;
    }
    // Read before the pop, which destroys the entry.
    const bool closeAfter = outgoing.front().closeAfter;
    outgoing.pop_front();
    if (closeAfter) {
        outgoing.clear();
        // The empty handler holds the session, so that the stream lives until the close handshake
        // ends.
        ws.async_close(
            websocket::close_code::policy_error, [self = shared_from_this()](beast::error_code) {});
        return;
    }
    if (!outgoing.empty())
        doWrite();
}

void ZoRefPushSession::drop()
{
    // The test option "drop_after": the peer sees the TCP connection vanish mid-answer.
    closing = true;
    cancelUpstreamTurns();
    helloTimer.cancel();
    beast::error_code ignored;
    // Acts on the TCP socket directly, with no WebSocket close frame and no TLS shutdown. Errors
    // are ignored because the peer may already have closed the connection.
    beast::get_lowest_layer(ws).socket().shutdown(net::ip::tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws).socket().close(ignored);
}

} // namespace zoai::refservice
