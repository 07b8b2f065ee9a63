/*
 * Takes the user type from the account SDK only if its current data has a user id, and from the
 * host profile otherwise; the service object itself comes from the host runtime.
 */
#include "host/zomemberuser.h"

#include "host/zoaccountsdkproxy.h"
#include "host/zohostprofile.h"
#include "host/zohostruntime.h"

ZoMemberUser::ZoMemberUser() = default;
ZoMemberUser::~ZoMemberUser() = default;

ZoMemberUser* ZoMemberUser::instance()
{
    return ZoHostRuntime::memberUser();
}

int ZoMemberUser::getUserType(bool cached) const
{
    Q_UNUSED(cached);
    if (const ZoAccountSdkProxy* sdk = ZoHostRuntime::accountSdk()) {
        const ZoAccountData d = sdk->currentData();
        if (!d.userId.isEmpty())
            return d.userType;
    }
    return ZoHostProfile::instance().integer(QStringLiteral("account/user_type"), 0);
}
