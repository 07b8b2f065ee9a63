#include "common/zoaijsontext.h"

#include "host/jsonhelper.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

namespace ZoAiChat {

QString jsonText(const QJsonValue& value)
{
    if (value.isObject())
        return JsonHelper::convertQJsonToString(value.toObject());
    if (value.isArray())
        return QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
    // A scalar: its form inside a one-element array, without the brackets.
    const QByteArray text = QJsonDocument(QJsonArray { value }).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(text.mid(1, text.size() - 2));
}

} // namespace ZoAiChat
