// Without TLS the plug-in talks only between loopback addresses: a canned plain-HTTP connector
// on 127.0.0.1 and a plain WebSocket server stand in for the gateway.
#include "gen-cpp/pushgateway_types.h"
#include "host/zolibraries.h"
#include "pushtestsupport.h"
#include "support/eventloop.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QLibrary>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>
#include <QtWebSockets/QWebSocket>
#include <QtWebSockets/QWebSocketServer>
#include <gtest/gtest.h>
#include <memory>
#include <thread>
#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/transport/TBufferTransports.h>

using namespace pushtest;
using zoai::test::waitFor;

namespace {

/// Answers every request with one fixed connector answer naming `gateways`.
class CannedConnector : public QObject
{
public:
    // Builds the whole HTTP answer once, so each request gets the same bytes. The body says code 0
    // whatever `status` is: with "404 Not Found" only the HTTP status line reports the failure.
    explicit CannedConnector(const QStringList& gateways, const QByteArray& status = "200 OK")
    {
        const QByteArray body = QJsonDocument(
            QJsonObject { { QStringLiteral("code"), 0 },
                { QStringLiteral("msg"), QStringLiteral("ok") },
                { QStringLiteral("data"),
                    QJsonObject {
                        { QStringLiteral("gateways"), QJsonArray::fromStringList(gateways) } } } })
                                    .toJson(QJsonDocument::Compact);
        answer = "HTTP/1.1 " + status
            + "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: "
            + QByteArray::number(body.size()) + "\r\n\r\n" + body;
        connect(&server, &QTcpServer::newConnection, this, [this] {
            // Takes all waiting connections at once; a later signal that finds none left simply
            // does nothing.
            while (QTcpSocket* socket = server.nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    request += socket->readAll();
                    // A header may arrive in several pieces, so bytes are collected until the
                    // blank line that ends it. Only then is the request counted and answered.
                    if (request.contains("\r\n\r\n")) {
                        ++requests;
                        request.clear();
                        socket->write(answer);
                        // Closes only after the written answer has gone out, which matches the
                        // "Connection: close" header.
                        socket->disconnectFromHost();
                    }
                });
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
        // Port 0 lets the system pick a free port, so test runs do not collide; url() reads the
        // chosen one back.
        server.listen(QHostAddress::LocalHost, 0);
    }

    std::string url() const
    {
        return "http://127.0.0.1:" + std::to_string(server.serverPort()) + "/api/v2/connectors";
    }

    // Counts complete request headers, not connections. Tests read it to see how often the plug-in
    // asked for gateways.
    int requests = 0;

private:
    QTcpServer server;
    QByteArray answer;
    // One buffer serves all sockets, which relies on requests coming one after another.
    QByteArray request;
};

// Holds the manager and its receiver for one test. Gateways and connectors are locals of the test
// body, so they are destroyed before TearDown runs, and the manager outlives them for a moment.
struct PlainFixture : ::testing::Test
{
    // Releases the manager and waits for it to settle while the receiver still exists, since the
    // fixture's members are destroyed only after this returns. A test that never got a manager
    // skips both steps.
    void TearDown() override
    {
        if (manager) {
            manager->release();
            EXPECT_TRUE(settle());
        }
    }

    // Wires the receiver before registerAuth, so that no status or error raised by the first
    // attempt is missed.
    void registerWith(const std::string& connectorUrl)
    {
        manager = loadManager();
        ASSERT_NE(manager, nullptr);
        receiver = std::make_unique<PushTestReceiver>();
        wireManager(manager, receiver.get());
        const AuthInfo info = authFor(connectorUrl);
        manager->registerAuth(&info);
    }

    CloudNotifyManager* manager = nullptr;
    std::unique_ptr<PushTestReceiver> receiver;
};

TEST_F(PlainFixture, LoopbackGatewayWithoutTlsIsUsed)
{
    QWebSocketServer gateway(QStringLiteral("plain"), QWebSocketServer::NonSecureMode);
    ASSERT_TRUE(gateway.listen(QHostAddress::LocalHost, 0));
    QByteArray hello;
    QObject::connect(&gateway, &QWebSocketServer::newConnection, &gateway, [&] {
        QWebSocket* socket = gateway.nextPendingConnection();
        socket->setParent(&gateway); // the server hands over ownership
        // Keeps the latest message and never replies. Without a HELLO_ACK the manager cannot get
        // past the handshake.
        QObject::connect(socket, &QWebSocket::binaryMessageReceived, socket,
            [&](const QByteArray& message) { hello = message; });
    });
    CannedConnector connector(
        { QStringLiteral("ws://127.0.0.1:%1/push/v1").arg(gateway.serverPort()) });
    registerWith(connector.url());
    ASSERT_TRUE(waitFor([&] { return !hello.isEmpty(); }));
    // Status 4 means HELLO has gone out but is not acknowledged; the tests whose gateway answers
    // with HELLO_ACK wait for 5.
    EXPECT_EQ(manager->status(), 4);

    zoai::pushgw::Frame frame;
    // The memory buffer only observes these bytes and does not copy them, so `hello` must stay
    // alive and unchanged until the frame is read.
    auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>(
        reinterpret_cast<uint8_t*>(hello.data()), static_cast<uint32_t>(hello.size()));
    apache::thrift::protocol::TCompactProtocol protocol(buffer);
    frame.read(&protocol);
    EXPECT_EQ(frame.kind, zoai::pushgw::FrameKind::HELLO);
    EXPECT_EQ(frame.hello.protocol_version, 1);
    EXPECT_EQ(frame.hello.user_id, kUser);
    EXPECT_EQ(frame.hello.session_id, kSession);
}

TEST_F(PlainFixture, PlainGatewayOutsideLoopbackIsNeverContacted)
{
    // 192.0.2.1 is a documentation address; a plain ws:// to it must be dropped from the list.
    CannedConnector connector(
        { QStringLiteral("ws://192.0.2.1:9/push/v1"), QStringLiteral("http://127.0.0.1:9/") });
    // Both entries have to be dropped: the first is plain ws outside loopback, and the second is
    // on loopback but its scheme is not a WebSocket one. That leaves an empty list, which is
    // reported as a manager error.
    registerWith(connector.url());
    ASSERT_TRUE(waitFor([&] { return !receiver->managerErrors.isEmpty(); }));
    EXPECT_EQ(receiver->managerErrors.first().type, 1);
    // The connector was reached and did answer, so the error comes from its list and not from a
    // failed request.
    EXPECT_EQ(connector.requests, 1);
    EXPECT_FALSE(receiver->statuses.contains(3)) << "no connection was attempted";
    EXPECT_EQ(manager->status(), 6);
}

TEST_F(PlainFixture, ManagerFirstMadeOnAnotherThreadStillReconnects)
{
    // The exported entry point may be called first from any thread; the manager and everything it
    // owns, its timers included, must end up on the application thread, or the retry after a
    // failed attempt never fires.
    CloudNotifyManager* first = loadManager();
    ASSERT_NE(first, nullptr);
    first->release();
    ASSERT_TRUE(settle());
    QLibrary* library = ZoLibraries::getInstance()->item(QStringLiteral("zoaipushsdk"));
    ASSERT_NE(library, nullptr);
    // QLibrary resolves a symbol to an untyped function pointer, so this type has to match the
    // exported function exactly.
    auto entry = reinterpret_cast<CloudNotifyManagerInstanceFn>(
        library->resolve("CloudNotifyManagerInstance"));
    ASSERT_NE(entry, nullptr);
    std::thread maker([&] { manager = entry(); });
    // The thread has ended before the manager is used. A timer still belonging to it would have no
    // event loop to fire in, which is how the test would notice a wrong thread.
    maker.join();
    ASSERT_NE(manager, nullptr);

    // A gateway port nobody listens on: every attempt fails and is retried after a back-off.
    QTcpServer closed;
    // Listening and closing again yields a port number that was free a moment ago, so connecting
    // to it is refused at once.
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
    const quint16 port = closed.serverPort();
    closed.close();
    CannedConnector connector({ QStringLiteral("ws://127.0.0.1:%1/push/v1").arg(port) });
    receiver = std::make_unique<PushTestReceiver>();
    wireManager(manager, receiver.get());
    const AuthInfo info = authFor(connector.url());
    manager->registerAuth(&info);
    // Each attempt starts by asking the connector, so a second request proves that the back-off
    // timer fired. The first request comes from registerAuth, the second from the retry after the
    // refused gateway connection.
    EXPECT_TRUE(waitFor([&] { return connector.requests >= 2; }, 10000)) << "no second attempt";
}

TEST_F(PlainFixture, ConnectorFailureNeverRepeatsTheQueryOfItsUrl)
{
    // Qt's error text for an HTTP error names the whole URL; what the query carries stays out of
    // the error the caller sees (and of the log line made from the same text).
    CannedConnector connector({}, "404 Not Found");
    // The canned connector ignores path and query, so the added query changes nothing but the URL
    // that Qt puts into its error text.
    registerWith(connector.url() + "?sid=query-secret-value");
    ASSERT_TRUE(waitFor([&] { return !receiver->managerErrors.isEmpty(); }));
    const auto& error = receiver->managerErrors.first();
    // The code is the HTTP status, although the JSON body of the same answer says 0.
    EXPECT_EQ(error.code, 404);
    EXPECT_FALSE(error.message.contains(QLatin1String("query-secret-value")))
        << error.message.toStdString();
    // The path has to survive: the query alone is cut, so the message still tells which endpoint
    // failed.
    EXPECT_TRUE(error.message.contains(QLatin1String("/api/v2/connectors")))
        << error.message.toStdString();
}

TEST_F(PlainFixture, FrameLimitOfAnEarlierConnectionIsNotKept)
{
    // The first connection's gateway allows tiny frames and then goes; the next one names no
    // limit, so the default applies again and an ordinary payload is sent.
    QWebSocketServer gateway(QStringLiteral("plain"), QWebSocketServer::NonSecureMode);
    ASSERT_TRUE(gateway.listen(QHostAddress::LocalHost, 0));
    int connections = 0;
    QObject::connect(&gateway, &QWebSocketServer::newConnection, &gateway, [&] {
        QWebSocket* socket = gateway.nextPendingConnection();
        socket->setParent(&gateway);
        // Fixed when the connection is made and captured by value, so each socket keeps its own
        // role: the counter goes from 0 to 1 for the first, then to 2 for the second.
        const bool first = ++connections == 1;
        QObject::connect(
            socket, &QWebSocket::binaryMessageReceived, socket, [socket, first](const QByteArray&) {
                zoai::pushgw::Frame ack;
                ack.kind = zoai::pushgw::FrameKind::HELLO_ACK;
                // The setter marks the member as present, and its fields are filled in afterwards.
                // Thrift leaves an optional member out of the output unless it is marked.
                ack.__set_hello_ack({});
                ack.hello_ack.connection_id = first ? "c1" : "c2";
                // Only the first acknowledgement names a limit, 16 bytes. The second leaves the
                // field unset, which is the case under test.
                if (first)
                    ack.hello_ack.__set_max_frame_bytes(16);
                auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
                apache::thrift::protocol::TCompactProtocol protocol(buffer);
                ack.write(&protocol);
                socket->sendBinaryMessage(QByteArray::fromStdString(buffer->getBufferAsString()));
                // Closing after the send lets the plug-in receive the limit before it loses the
                // connection and reconnects.
                if (first)
                    socket->close();
            });
    });
    CannedConnector connector(
        { QStringLiteral("ws://127.0.0.1:%1/push/v1").arg(gateway.serverPort()) });
    registerWith(connector.url());
    // Status 5 alone could still belong to the first connection, so the count must have reached 2
    // as well. The long timeout leaves room for the back-off between the two.
    ASSERT_TRUE(waitFor([&] { return connections == 2 && manager->status() == 5; }, 15000));
    CloudNotifyChannel* channel = manager->createChannel(kBusinessId);
    ASSERT_NE(channel, nullptr);
    // A zero id means that the payload was not accepted. These 200 bytes would not fit a limit of
    // 16, so a non-zero id shows that the old limit is gone.
    EXPECT_NE(channel->send(kKindEnvelope, QByteArray(200, 'x'), 0), 0u);
    // The channel goes back to its manager here, before TearDown releases the manager itself.
    manager->releaseChannel(channel);
}

TEST_F(PlainFixture, FrameRefusedByTheGatewayIsAnsweredToItsRequest)
{
    // A gateway that refuses every DATA frame with an ERROR naming its id.
    QWebSocketServer gateway(QStringLiteral("plain"), QWebSocketServer::NonSecureMode);
    ASSERT_TRUE(gateway.listen(QHostAddress::LocalHost, 0));
    QObject::connect(&gateway, &QWebSocketServer::newConnection, &gateway, [&] {
        QWebSocket* socket = gateway.nextPendingConnection();
        socket->setParent(&gateway);
        QObject::connect(
            socket, &QWebSocket::binaryMessageReceived, socket, [socket](const QByteArray& bytes) {
                zoai::pushgw::Frame in;
                // Thrift's buffer takes a non-const pointer, hence the cast; the bytes are only
                // read through it.
                auto input = std::make_shared<apache::thrift::transport::TMemoryBuffer>(
                    reinterpret_cast<uint8_t*>(const_cast<char*>(bytes.constData())),
                    static_cast<uint32_t>(bytes.size()));
                apache::thrift::protocol::TCompactProtocol reader(input);
                in.read(&reader);
                zoai::pushgw::Frame out;
                // HELLO gets a normal acknowledgement so that the connection comes up. Whatever
                // else arrives is taken as DATA and refused.
                if (in.kind == zoai::pushgw::FrameKind::HELLO) {
                    out.kind = zoai::pushgw::FrameKind::HELLO_ACK;
                    out.__set_hello_ack({});
                    out.hello_ack.connection_id = "c1";
                } else {
                    out.kind = zoai::pushgw::FrameKind::ERROR;
                    out.__set_error({});
                    out.error.code = 40001;
                    out.error.msg = "payload refused";
                    // Repeating the id of the DATA frame ties the refusal to one request.
                    out.error.__set_id(in.data.id);
                }
                auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
                apache::thrift::protocol::TCompactProtocol writer(buffer);
                out.write(&writer);
                socket->sendBinaryMessage(QByteArray::fromStdString(buffer->getBufferAsString()));
            });
    });
    CannedConnector connector(
        { QStringLiteral("ws://127.0.0.1:%1/push/v1").arg(gateway.serverPort()) });
    registerWith(connector.url());
    // The channel is created and wired before the connection is up, and sending waits for status
    // 5.
    CloudNotifyChannel* channel = manager->createChannel(kBusinessId);
    ASSERT_NE(channel, nullptr);
    ASSERT_TRUE(wireChannel(channel, receiver.get()));
    ASSERT_TRUE(waitFor([&] { return manager->status() == 5; }));

    // The request id in the payload's header is what the answer must carry later; the number
    // returned by send identifies the same request on the channel.
    const quint64 id = channel->send(
        kKindEnvelope, makePayload(QStringLiteral("r-refused"), QStringLiteral("echo"), {}), 0);
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(waitFor([&] { return !receiver->answers.isEmpty(); }));
    // One refusal is reported in two ways: as a channel error with the gateway's code, and as an
    // answer that ends the request for whoever waits on it.
    ASSERT_EQ(receiver->channelErrors.size(), 1);
    EXPECT_EQ(receiver->channelErrors.first().type, 3);
    EXPECT_EQ(receiver->channelErrors.first().code, 40001);
    ASSERT_EQ(receiver->answers.size(), 1);
    // Each recorded answer pairs the id that send returned with the message item.
    EXPECT_EQ(receiver->answers.first().first, id);
    const auto& item = receiver->answers.first().second;
    EXPECT_EQ(headerOf(item, "request_id"), "r-refused");
    // The header carries an HTTP-like 400, while the gateway's own code, 40001, and its text
    // travel in the JSON body.
    EXPECT_EQ(headerOf(item, "status"), "400");
    EXPECT_EQ(headerOf(item, "response_finished"), "true");
    const QJsonObject body = QJsonDocument::fromJson(item.body).object();
    EXPECT_EQ(body.value(QStringLiteral("code")).toInt(), 40001);
    EXPECT_EQ(body.value(QStringLiteral("msg")).toString(), QStringLiteral("payload refused"));
    // Refusing one frame does not cost the connection: the manager is still at 5.
    EXPECT_EQ(manager->status(), 5);
    manager->releaseChannel(channel);
}

} // namespace
