#pragma once

#include <QtCore/QMap>
#include <QtCore/QString>

/// One usage event as ZoDcInfoC::postGeneralEvent received it, kept for tests
/// (ZoHostRuntime::startEventCapture).
struct ZoCapturedEvent
{
    QString name;
    QMap<QString, QString> fields;
    int probability = 0;
    bool hashForm = false; ///< posted through the QHash overload
};
