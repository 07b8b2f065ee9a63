#include "http/httpsettings.h"

#include "host/vmolite.h"
#include "host/zocmc.h"

#include <QtCore/QString>

namespace {
constexpr int kIntranetFeature = 0x40000;
}

bool isIntranetMode()
{
    return vmolite::isSupported(kIntranetFeature);
}

bool payloadEncryptionEnabled()
{
    return !isIntranetMode() || zort::zocmc::support(QStringLiteral("AiIntranetEncry"));
}
