#pragma once

#include <QtCore/QJsonValue>
#include <QtCore/QString>

namespace ZoAiChat {

/// Compact JSON text of any JSON value, for log lines: objects through the host's conversion,
/// arrays and scalars as their JSON form.
QString jsonText(const QJsonValue& value);

} // namespace ZoAiChat
