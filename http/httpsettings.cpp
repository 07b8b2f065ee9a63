/*
 * Decides whether HTTP payloads are encrypted; the switch is consulted only in intranet mode.
 */
#include "http/httpsettings.h"

#include "env/zoaichatutils.h"
#include "host/zocmc.h"

#include <QtCore/QString>

bool payloadEncryptionEnabled()
{
    return !isIntranetMode() || zort::zocmc::support(QStringLiteral("AiIntranetEncry"));
}
