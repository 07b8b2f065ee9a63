#pragma once

// Shared pieces of the long-connection tests: the test push SDK reached through the host's
// plug-in loader, message builders, payload decoding and log-line look-ups.

#include "gen-cpp/eventpayload_types.h"
#include "host/cloudnotify/messageitem.h"
#include "host/zohostprofile.h"
#include "host/zohostruntime.h"
#include "host/zolibraries.h"
#include "testpushsdkcontrol.h"

#include <QtCore/QByteArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QLibrary>
#include <QtCore/QStringList>
#include <map>
#include <memory>
#include <string>
#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/transport/TBufferTransports.h>

namespace zoai::test {

/// The plug-in root of one build of the test push SDK ("normal", "noentry", "initfail",
/// "missing").
inline QString pluginRootOf(const char* kase)
{
    return QStringLiteral(ZOAI_TESTPLUGINS_DIR "/") + QLatin1String(kase);
}

/// The control surface of the loaded test push SDK. Loads it the way the client does (same name,
/// file and folder), so the client later finds the very same library; null when it cannot load.
inline TestPushSdkControl* pushSdk()
{
    ZoLibraries* libraries = ZoLibraries::getInstance();
    if (!libraries
        || !libraries->loadPluginByDllName(QStringLiteral("zoaipushsdk"),
            QStringLiteral("zoaipushsdk"), QStringLiteral("./addons/zoaipushsdk")))
        return nullptr;
    QLibrary* library = libraries->item(QStringLiteral("zoaipushsdk"));
    auto fn = library
        ? reinterpret_cast<TestPushSdkControlFn>(library->resolve("TestPushSdkControlInstance"))
        : nullptr;
    return fn ? fn() : nullptr;
}

inline ZoHostProfile& profile()
{
    return ZoHostProfile::instance();
}

/// An answer message: header entries and a JSON body.
inline ai_notify::protocol::MessageItem message(
    std::map<std::string, std::string> header, const QJsonObject& body)
{
    ai_notify::protocol::MessageItem item;
    item.header = std::move(header);
    item.body = QJsonDocument(body).toJson(QJsonDocument::Compact);
    return item;
}

inline cloudnotify::proto::clouddisk::EventPayload decodePayload(const QByteArray& bytes)
{
    auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>(
        reinterpret_cast<uint8_t*>(const_cast<char*>(bytes.constData())),
        static_cast<uint32_t>(bytes.size()));
    apache::thrift::protocol::TCompactProtocol protocol(buffer);
    cloudnotify::proto::clouddisk::EventPayload payload;
    payload.read(&protocol);
    return payload;
}

/// Captured log lines that contain text.
inline QStringList logLines(const QString& text)
{
    return ZoHostRuntime::capturedLogLines().filter(text);
}

/// Whether any captured log line contains text.
inline bool logged(const QString& text)
{
    return !logLines(text).isEmpty();
}

/// Captured usage events of one name.
inline QList<ZoCapturedEvent> events(const QString& name)
{
    QList<ZoCapturedEvent> result;
    for (const ZoCapturedEvent& e : ZoHostRuntime::capturedEvents()) {
        if (e.name == name)
            result.append(e);
    }
    return result;
}

} // namespace zoai::test
