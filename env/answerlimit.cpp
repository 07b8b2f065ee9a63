#include "env/answerlimit.h"

#include "host/zocmc.h"

#include <QtCore/QString>

qint64 maxAnswerUnitBytes()
{
    bool ok = false;
    const qint64 limit
        = zort::zocmc::value(QStringLiteral("AiChatClient"), QStringLiteral("maxAnswerUnitBytes"))
              .trimmed()
              .toLongLong(&ok);
    return ok && limit > 0 ? limit : kDefaultMaxAnswerUnitBytes;
}
