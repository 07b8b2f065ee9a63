#pragma once

#include <QtCore/QString>

/// The push registration record handed to CloudNotifyManager::registerAuth(). The push SDK reads
/// the fields in this layout; keep their order.
struct AuthInfo
{
    QString sid; ///< session id of the signed-in user
    QString collectDetail; ///< the host's collected device detail, may be empty
    QString clientVersion;
    QString distribChannel;
    QString userId;
    QString userType; ///< decimal user type
    QString hdid2; ///< Base64 of the UTF-8 bytes of the HDID2
    QString deviceName; ///< Base64 of the UTF-8 bytes of the device name
    QString deviceId; ///< Base64 of the UTF-8 bytes of the device id
    QString connectorUrl; ///< push domain + "/api/v2/connectors"
    int authFlag = 0;
    QString component;
};
