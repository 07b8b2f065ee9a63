/*
 * Converts between JSON text and objects, with the string overload going through the byte one so
 * both treat bad input alike.
 */
#include "host/jsonhelper.h"

#include <QtCore/QJsonDocument>

QJsonObject JsonHelper::convertByteArrayToQJson(const QByteArray& bytes)
{
    const QJsonDocument doc = QJsonDocument::fromJson(bytes);
    // A caller cannot tell "{}" from broken text or an array such as [1]: each gives an empty
    // object.
    return doc.isObject() ? doc.object() : QJsonObject();
}

QJsonObject JsonHelper::convertStringToQJson(const QString& text)
{
    return convertByteArrayToQJson(text.toUtf8());
}

QString JsonHelper::convertQJsonToString(const QJsonObject& object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}
