#pragma once

#include <QtCore/QString>

/// Everything the host's account SDK knows of one account, as set by tests and the CLI
/// (ZoAccountSdkProxy::setCurrentAccount) or read from the profile's [account] section.
struct ZoAccountData
{
    QString userId;
    QString sessionId;
    bool signedIn = false;
    int userType = 0;
    QString nickName;
    QString fallbackText;
    QString avatarUrl;
    int sessionKind = 0;
    int sessionExpires = 0;
    QString sessionText2;
    QString sessionText3;
    QString sessionText4;
};
