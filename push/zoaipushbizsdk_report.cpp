// Relaying the push SDK's usage events.
#include "env/zoaichatutils.h"
#include "host/zocoreapplication.h"
#include "host/zodcinfoc.h"
#include "host/zomemberuser.h"
#include "push/zoaipushbizsdk.h"

void ZoAiPushBizSdk::onReportDcData(const QString& name, const QMap<QString, QString>& fields)
{
    if (name.isEmpty() || fields.isEmpty())
        return;
    QMap<QString, QString> event = fields;
    // An event that carries the device user ("userdid") keeps whatever user id it has.
    if (!event.contains(QStringLiteral("userdid")))
        event.insert(QStringLiteral("userid"), currentUserId());
    if (!event.contains(QStringLiteral("usertype"))) {
        if (ZoMemberUser* member = ZoMemberUser::instance())
            event.insert(QStringLiteral("usertype"), QString::number(member->getUserType(true)));
    }
    if (ZoDcInfoC* service = ZoCoreApplication::getDcInfo())
        service->postGeneralEvent(name, event, 0, 0, 1);
}
