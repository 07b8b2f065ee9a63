#pragma once

#include "host/zoaihost_global.h"
#include "host/zofpccombdata.h"

#include <QtCore/QSharedPointer>
#include <QtCore/QString>

/// The suite's cloud configuration, answered from the profile's [cloud] section at every call:
/// module m is the key "<m>", group g with module m the key "<g>.<m>"; the value is JSON text
/// (or "<key>_file" names a file holding it). A missing key gives null; an empty value gives an
/// entry without items; otherwise the entry holds one item with the text.
class ZOAIHOST_EXPORT ZoFpccomb
{
public:
    ZoFpccomb();
    ~ZoFpccomb();

    /// The installed service (ZoHostRuntime); null when there is none.
    static ZoFpccomb* getInstance();

    QSharedPointer<ZoFpccombData> getData(int module) const;
    QSharedPointer<ZoFpccombData> getData(int group, int module) const;

private:
    static QSharedPointer<ZoFpccombData> entry(const QString& key);
};
