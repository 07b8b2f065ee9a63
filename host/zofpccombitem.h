#pragma once

#include "host/zoaihost_global.h"

#include <QtCore/QJsonValue>
#include <QtCore/QString>

/// One item of a cloud configuration entry: JSON text.
class ZOAIHOST_EXPORT ZoFpccombItem
{
public:
    explicit ZoFpccombItem(const QString& jsonText);

    QString jsonText() const { return text; }
    /// The parsed value: an object, array or scalar; null (QJsonValue::Null) when the text is not
    /// JSON.
    QJsonValue jsonValue() const;

private:
    QString text;
};
