/*
 * Hands out a lasting device id: from memory, else from the settings store, else newly made and
 * written back for later runs.
 */
#include "env/zoaichatutils.h"
#include "host/zohksoftwaresettings.h"

#include <QtCore/QRegExp>
#include <QtCore/QUuid>

namespace {

// Engine thread only, like every caller; not locked.
QString g_deviceId;

QString newDeviceId()
{
    QString uuid = QUuid::createUuid().toString();
    // QUuid puts braces around its text; without them "UUID-" is followed by 36 characters.
    uuid.remove(QRegExp(QStringLiteral("\\{|\\}")));
    return QStringLiteral("UUID-") + uuid.toUpper();
}

} // namespace

QString deviceId()
{
    if (g_deviceId.isEmpty()) {
        zort::ZoHKSoftwareSettings store(0, QStringLiteral("roamingdevice"));
        g_deviceId = store.value(QStringLiteral("deviceid"), QString()).toString();
        if (g_deviceId.isEmpty()) {
            g_deviceId = newDeviceId();
            store.setValue(QStringLiteral("deviceid"), g_deviceId);
        }
    }
    return g_deviceId;
}
