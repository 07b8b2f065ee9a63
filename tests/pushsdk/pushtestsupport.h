#pragma once

#include "host/cloudnotify/authinfo.h"
#include "host/cloudnotify/cloudnotifychannel.h"
#include "host/cloudnotify/cloudnotifymanager.h"
#include "pushtestreceiver.h"
#include "zorefserver.h"

#include <QtCore/QByteArray>
#include <QtCore/QJsonObject>
#include <QtCore/QString>
#include <map>
#include <memory>
#include <string>

namespace pushtest {

constexpr char kAccessId[] = "a0c1d2e3f4a5b6c7d8e9f0a1b2c3d4e5";
constexpr char kSignKey[] = "9f8e7d6c5b4a39281706f5e4d3c2b1a0";
constexpr char kUser[] = "user-1";
constexpr char kSession[] = "session-one-secret-value";
constexpr char kDeniedUser[] = "user-denied";
constexpr char kDeniedSession[] = "session-denied-secret";
constexpr int kBusinessId = 8300;
constexpr int kKindEnvelope = 30;

/// Directory of the build's test CA and server certificate.
QString certDir();

/// Makes the test CA trusted for the process (default TLS configuration), once.
void trustTestCa();

/// The push SDK's manager, loaded from the built plug-in through the plug-in loading path.
CloudNotifyManager* loadManager();

/// A gateway configuration with the test users, keys and certificate.
zoai::refservice::ZoRefServiceConfig gatewayConfig();

/// A registration record for user and session against connectorUrl.
AuthInfo authFor(const std::string& connectorUrl, const QString& user = QLatin1String(kUser),
    const QString& session = QLatin1String(kSession));

/// How a test payload is signed.
enum class Signing { Good, BadSignature, BadMd5, BadAccessId, NoRequestId };

/// A serialised EventPayload as the client sends it: header with request_id and the signature
/// entries, body {"action": action, "data": data}.
QByteArray makePayload(const QString& requestId, const QString& action, const QJsonObject& data,
    Signing signing = Signing::Good);

/// header[name] of item, or empty.
std::string headerOf(const ai_notify::protocol::MessageItem& item, const char* name);
/// data "content" of an answer body.
QString contentOf(const ai_notify::protocol::MessageItem& item);

/// Runs the event loop until every event posted to this thread before the call has been handled,
/// within a generous bound; false if that bound ran out. What the plug-in hands over through its
/// event loop (its own answers, deletions) has then reached whoever it was for.
bool settle();

/// Connects every manager and channel signal to receiver with the client's texts.
void wireManager(CloudNotifyManager* manager, PushTestReceiver* receiver);
bool wireChannel(CloudNotifyChannel* channel, PushTestReceiver* receiver);

} // namespace pushtest
