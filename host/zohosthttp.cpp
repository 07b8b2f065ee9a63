#include "host/zohosthttp.h"

#include "host/zohostprofile.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

namespace {

// The environment does not change while the process runs; read it once.
const QString& environmentChoice()
{
    static const QString value
        = QString::fromLocal8Bit(qgetenv("ZOAI_HTTP_TRANSPORT")).trimmed().toLower();
    return value;
}

} // namespace

ZoHostHttp::Transport ZoHostHttp::transport()
{
    QString choice = environmentChoice();
    if (choice.isEmpty())
        choice
            = ZoHostProfile::instance().text(QStringLiteral("http/transport")).trimmed().toLower();
    return choice == QLatin1String("qt") ? Transport::Qt : Transport::Curl;
}
