/*
 * Presents one stored account record through the account interface, building a fresh session or
 * profile value at each call. Results are copies, so a later setData() does not alter them.
 */
#include "host/zohostaccount.h"

ZoHostAccount::ZoHostAccount(const ZoAccountData& data)
    : dataValue(data)
{ }

ZoHostAccount::~ZoHostAccount() = default;

ZoSessionInfo ZoHostAccount::sessionInfo() const
{
    ZoSessionInfo info;
    info.kind = dataValue.sessionKind;
    info.expires = dataValue.sessionExpires;
    // Only the id depends on being signed in; the kind, expiry and texts are passed on either way.
    if (dataValue.signedIn)
        info.sessionId = dataValue.sessionId;
    info.text2 = dataValue.sessionText2;
    info.text3 = dataValue.sessionText3;
    info.text4 = dataValue.sessionText4;
    return info;
}

QString ZoHostAccount::userId() const
{
    return dataValue.userId;
}

bool ZoHostAccount::isLoggedIn() const
{
    return dataValue.signedIn;
}

ZoUserProfile ZoHostAccount::userProfile() const
{
    ZoUserProfile p;
    p.userId = dataValue.userId;
    p.nickName = dataValue.nickName;
    p.fallbackText = dataValue.fallbackText;
    p.avatarUrl = dataValue.avatarUrl;
    return p;
}
