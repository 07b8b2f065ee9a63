#pragma once

#include "env/usagerecord.h"

#include <QtCore/QHash>
#include <QtCore/QJsonValue>
#include <QtCore/QString>

namespace ZoAiChat {
struct StreamInfo;
}

/// Usage events of the data-collection service. Application thread; fire-and-forget: without the
/// application object or its data-collection service an event is dropped silently.
namespace ZoAiChatUtils {

/// Posts "copilot_sdksend". Stores the probability used in record.pb.
void reportSendEvent(UsageSendRecord& record);
/// Posts "copilot_sdkreceive". Stores the probability used in record.pb.
void reportReceiveEvent(UsageReceiveRecord& record);
/// Posts a request's completion event once every section up to the last one has been delivered;
/// does nothing before. isLast and fromServer are those of the section that just arrived.
void reportReceiveSummary(const ZoAiChat::StreamInfo& stream, bool isLast, bool fromServer);

/// The event's text fields: the 14 common ones and those of the record's kind.
QHash<QString, QString> usageFields(const UsageSendRecord& record);
QHash<QString, QString> usageFields(const UsageReceiveRecord& record);

/// The "error_msg" of an error: its "msg", where the client's own texts that quote an answer's data
/// (60003, 60004, 60006, 60008) carry the data's size in its place ("data: [123 bytes]").
QString usageErrorText(const QJsonValue& code, const QString& msg);

/// %g-style text (six significant digits) of a numeric error code.
QString errorCodeText(double code);

/// The library file's base name (up to its first dot); computed once per process.
QString moduleName();
/// "P" + pluginVersion() when that is not empty, else "M" + productVersion(); computed once.
QString moduleVersion();
/// The version in the name of the library's folder under the add-on pool folder, or empty.
QString pluginVersion();
/// The product version of the library file, or empty.
QString productVersion();

/// The computations behind the cached values, exposed for tests.
QString pluginVersionOf(const QString& libraryPath, const QString& poolFolder);
QString poolFolder();

} // namespace ZoAiChatUtils
