/*
 * Helps the push tests set up and talk to a gateway: TLS trust, the plug-in's manager, matching
 * server and client records, signed payloads and signal wiring. The gateway configuration, the
 * registration record and the payload builder draw on the same constants from the header, so the
 * two ends agree unless a test spoils one value on purpose. Answers come back through the wired
 * receiver, and the small readers take header and body values out of them. Apart from the default
 * TLS configuration, the plug-in root and the loaded library, the helpers keep no state between
 * calls.
 */
#include "pushtestsupport.h"

#include "gen-cpp/eventpayload_types.h"
#include "host/cloudnotify/metatypes.h"
#include "host/zohostruntime.h"
#include "host/zolibraries.h"
#include "support/eventloop.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QJsonDocument>
#include <QtCore/QLibrary>
#include <QtCore/QMessageAuthenticationCode>
#include <QtNetwork/QSslCertificate>
#include <QtNetwork/QSslConfiguration>
#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/transport/TBufferTransports.h>

namespace pushtest {

QString certDir()
{
    return QStringLiteral(ZOAI_TEST_CERT_DIR);
}

void trustTestCa()
{
    // The initialiser of a function-local static runs once per process, even with concurrent
    // callers, so repeated calls don't append the CA again.
    static const bool done = [] {
        QSslConfiguration config = QSslConfiguration::defaultConfiguration();
        // Starts from the CAs already configured, so the test CA is added to them and doesn't
        // replace them.
        QList<QSslCertificate> cas = config.caCertificates();
        cas += QSslCertificate::fromPath(certDir() + QStringLiteral("/ca.pem"), QSsl::Pem);
        config.setCaCertificates(cas);
        QSslConfiguration::setDefaultConfiguration(config);
        return true;
    }();
    (void)done;
}

CloudNotifyManager* loadManager()
{
    // The host's own plug-in loading, as the client uses it: a folder below the plug-in root.
    ZoLibraries* libraries = ZoLibraries::getInstance();
    if (!libraries || !ZoHostRuntime::setPluginRoot(QStringLiteral(ZOAI_PLUGIN_ROOT)))
        return nullptr;
    if (!libraries->loadPluginByDllName(QStringLiteral("zoaipushsdk"),
            QStringLiteral("zoaipushsdk"), QStringLiteral("./addons/zoaipushsdk")))
        return nullptr;
    QLibrary* library = libraries->item(QStringLiteral("zoaipushsdk"));
    if (!library)
        return nullptr;
    // A symbol that isn't found resolves to null and stays null through the cast, which is why the
    // pointer is tested before the call.
    auto instance = reinterpret_cast<CloudNotifyManagerInstanceFn>(
        library->resolve("CloudNotifyManagerInstance"));
    return instance ? instance() : nullptr;
}

zoai::refservice::ZoRefServiceConfig gatewayConfig()
{
    zoai::refservice::ZoRefServiceConfig config;
    config.listenHost = "127.0.0.1";
    config.certFile = certDir().toStdString() + "/server.pem";
    config.keyFile = certDir().toStdString() + "/server.key";
    config.users[kUser] = kSession;
    config.users[kDeniedUser] = kDeniedSession;
    // This user also has an entry in users, with its own session, so membership in denied is what
    // sets it apart from kUser.
    config.denied.insert(kDeniedUser);
    config.accessId = kAccessId;
    config.signKey = kSignKey;
    return config;
}

AuthInfo authFor(const std::string& connectorUrl, const QString& user, const QString& session)
{
    AuthInfo info;
    info.sid = session;
    info.clientVersion = QStringLiteral("12.1.0.1");
    info.distribChannel = QStringLiteral("00100.00000001");
    info.userId = user;
    info.userType = QStringLiteral("0");
    // Base64 text is plain ASCII, so the Latin-1 conversion loses nothing: "hdid2" becomes
    // "aGRpZDI=".
    info.hdid2 = QString::fromLatin1(QByteArray("hdid2").toBase64());
    info.deviceName = QString::fromLatin1(QByteArray("test-host").toBase64());
    info.deviceId = QString::fromLatin1(QByteArray("device-1").toBase64());
    info.connectorUrl = QString::fromStdString(connectorUrl);
    info.authFlag = 1;
    info.component = QStringLiteral("writer");
    return info;
}

QByteArray makePayload(
    const QString& requestId, const QString& action, const QJsonObject& data, Signing signing)
{
    QJsonObject root;
    root.insert(QStringLiteral("action"), action);
    root.insert(QStringLiteral("data"), data);
    // Serialised once, because the digest below and event_data must cover the same bytes. For
    // action "chat" and empty data that is {"action":"chat","data":{}}.
    const QByteArray body = QJsonDocument(root).toJson(QJsonDocument::Compact);
    QByteArray md5 = QCryptographicHash::hash(body, QCryptographicHash::Md5).toHex();
    // The HMAC's message is the digest's lowercase hex text, not its 16 raw bytes, and the key is
    // kSignKey.
    QByteArray signature
        = QMessageAuthenticationCode::hash(md5, QByteArray(kSignKey), QCryptographicHash::Sha1)
              .toHex();
    std::string accessId = kAccessId;
    // Each fault is applied after signing and touches one value, so the others stay as computed
    // for the intact body. Swapping the first character for 'a', or for 'b' if it was 'a', always
    // changes it and keeps it a hex digit: an access id starting "a0c1" becomes "b0c1".
    switch (signing) {
    case Signing::Good:
        break;
    case Signing::BadSignature:
        signature[0] = signature[0] == 'a' ? 'b' : 'a';
        break;
    case Signing::BadMd5:
        md5[0] = md5[0] == 'a' ? 'b' : 'a';
        break;
    case Signing::BadAccessId:
        accessId[0] = accessId[0] == 'a' ? 'b' : 'a';
        break;
    case Signing::NoRequestId:
        break;
    }

    cloudnotify::proto::clouddisk::EventPayload payload;
    payload.header["client_type"] = "qel-pc";
    payload.header["event_type"] = "chat";
    // Leaves the key out altogether instead of sending an empty value; digest and signature still
    // match, as they don't cover the header.
    if (signing != Signing::NoRequestId)
        payload.header["request_id"] = requestId.toStdString();
    payload.header["access_id"] = accessId;
    payload.header["content_md5"] = md5.toStdString();
    payload.header["signature"] = signature.toStdString();
    payload.event_data.assign(body.constData(), static_cast<std::size_t>(body.size()));

    auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
    apache::thrift::protocol::TCompactProtocol protocol(buffer);
    payload.write(&protocol);
    const std::string bytes = buffer->getBufferAsString();
    // The compact encoding is binary and may hold zero bytes, so the length is passed explicitly.
    return QByteArray(bytes.data(), static_cast<int>(bytes.size()));
}

std::string headerOf(const ai_notify::protocol::MessageItem& item, const char* name)
{
    auto it = item.header.find(name);
    return it == item.header.end() ? std::string() : it->second;
}

QString contentOf(const ai_notify::protocol::MessageItem& item)
{
    // Malformed JSON or a missing member gives an empty object at that step, so the result is an
    // empty string, not an error.
    return QJsonDocument::fromJson(item.body)
        .object()
        .value(QStringLiteral("data"))
        .toObject()
        .value(QStringLiteral("content"))
        .toString();
}

bool settle()
{
    // Posted events run in the order they were posted: once this one has run, so have the others.
    bool reached = false;
    // Declared after reached and so destroyed before it: if the wait runs out, the marker's
    // destruction discards its pending call, which can't then write to a dead variable.
    QObject marker;
    QMetaObject::invokeMethod(
        &marker, [&reached] { reached = true; }, Qt::QueuedConnection);
    return zoai::test::waitFor([&reached] { return reached; });
}

void wireManager(CloudNotifyManager* manager, PushTestReceiver* receiver)
{
    // Qt can queue a signal's arguments across threads only if their types are registered, so this
    // comes before the connections.
    ai_notify::protocol::registerMetaTypes();
    manager->connectSignal("2sigStatusChanged(int)", receiver, "1onStatusChanged(int)", 0);
    manager->connectSignal("2sigReportDcData(const QString&, const QMap<QString, QString>&)",
        receiver, "1onReportDcData(const QString&, const QMap<QString, QString>&)", 0);
    // The leading 2 and 1 are the codes Qt's SIGNAL and SLOT macros put before a signature. Qt's
    // normalised form drops const and &, so this by-value text names the slot declared with a
    // const reference.
    manager->connectSignal("2sigError(ai_notify::protocol::ErrorInfo)", receiver,
        "1onManagerError(ai_notify::protocol::ErrorInfo)", 0);
    manager->connectSignal("2destroyed()", receiver, "1onManagerDestroyed()", 0);
}

bool wireChannel(CloudNotifyChannel* channel, PushTestReceiver* receiver)
{
    // Stops at the first connection that fails, leaving earlier ones in place and later ones
    // untried; true means all three were made.
    return channel->connectSignal("2sigDataResp(quint64, const ai_notify::protocol::MessageItem&)",
               receiver, "1onDataResponsed(quint64, const ai_notify::protocol::MessageItem&)", 0)
        && channel->connectSignal("2sigMessageReceived( const ai_notify::protocol::MessageItem&)",
            receiver, "1onMessageReceived( const ai_notify::protocol::MessageItem&)", 0)
        && channel->connectSignal("2sigError(ai_notify::protocol::ErrorInfo)", receiver,
            "1onConnectionError( ai_notify::protocol::ErrorInfo)", 0);
}

} // namespace pushtest
