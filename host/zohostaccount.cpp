#include "host/zohostaccount.h"

ZoHostAccount::ZoHostAccount(const ZoAccountData& data)
    : m_data(data)
{ }

ZoHostAccount::~ZoHostAccount() = default;

ZoSessionInfo ZoHostAccount::sessionInfo() const
{
    ZoSessionInfo info;
    info.kind = m_data.sessionKind;
    info.expires = m_data.sessionExpires;
    if (m_data.signedIn)
        info.sessionId = m_data.sessionId;
    info.text2 = m_data.sessionText2;
    info.text3 = m_data.sessionText3;
    info.text4 = m_data.sessionText4;
    return info;
}

QString ZoHostAccount::userId() const
{
    return m_data.userId;
}

bool ZoHostAccount::isLoggedIn() const
{
    return m_data.signedIn;
}

ZoUserProfile ZoHostAccount::userProfile() const
{
    ZoUserProfile p;
    p.userId = m_data.userId;
    p.nickName = m_data.nickName;
    p.fallbackText = m_data.fallbackText;
    p.avatarUrl = m_data.avatarUrl;
    return p;
}
