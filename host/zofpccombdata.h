#pragma once

#include "host/zofpccombitem.h"

#include <QtCore/QList>
#include <QtCore/QSharedPointer>

/// A cloud configuration entry: its items (the host makes at most one).
struct ZoFpccombData
{
    QList<QSharedPointer<ZoFpccombItem>> children;
};
