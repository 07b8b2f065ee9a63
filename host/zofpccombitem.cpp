/*
 * Holds JSON text and parses it anew at each jsonValue() call, first as a document and then as a
 * single value.
 */
#include "host/zofpccombitem.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

ZoFpccombItem::ZoFpccombItem(const QString& jsonText)
    : text(jsonText)
{ }

QJsonValue ZoFpccombItem::jsonValue() const
{
    const QByteArray bytes = text.toUtf8();
    QJsonParseError error {};
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
    if (error.error == QJsonParseError::NoError) {
        if (doc.isObject())
            return doc.object();
        if (doc.isArray())
            return doc.array();
    }
    // A scalar (number, text, true) is read as the only element of an array.
    const QJsonDocument wrapped = QJsonDocument::fromJson('[' + bytes + ']', &error);
    // The size check rejects text that is not exactly one value: 42 becomes [42] and gives 42,
    // while "1,2" has two elements and empty text has none, so both give null.
    if (error.error == QJsonParseError::NoError && wrapped.isArray() && wrapped.array().size() == 1)
        return wrapped.array().at(0);
    return QJsonValue(QJsonValue::Null);
}
