#pragma once

#include <QtCore/QJsonObject>
#include <QtCore/QJsonValue>
#include <QtCore/QString>

namespace ZoAiChat {

/// Compact JSON text of any JSON value, for log lines: objects through the host's conversion,
/// arrays and scalars as their JSON form.
QString jsonText(const QJsonValue& value);

/// The size in bytes of QJsonDocument(object).toJson(QJsonDocument::Compact), counted without
/// building the text where it can be; numbers that are not small whole numbers are written out to
/// be counted, as their form is the JSON writer's.
qint64 compactJsonSize(const QJsonObject& object);

} // namespace ZoAiChat
