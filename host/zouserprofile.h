#pragma once

#include <QtCore/QString>

/// The user record of an account (IAccount::userProfile).
struct ZoUserProfile
{
    QString userId;
    QString nickName;
    QString fallbackText; ///< shown when nothing better names the user or the device
    QString avatarUrl;
};
