#pragma once

#include "host/zoaihost_global.h"

#include <QtCore/QByteArray>
#include <QtCore/QJsonObject>
#include <QtCore/QString>

/// JSON text helpers of the suite.
class ZOAIHOST_EXPORT JsonHelper
{
public:
    /// The object that the UTF-8 JSON text holds; an empty object for invalid JSON or a top-level
    /// value that is not an object.
    static QJsonObject convertByteArrayToQJson(const QByteArray& bytes);
    static QJsonObject convertStringToQJson(const QString& text);
    /// Compact JSON text of the object (members in key order, no spaces, no line breaks).
    static QString convertQJsonToString(const QJsonObject& object);
};
