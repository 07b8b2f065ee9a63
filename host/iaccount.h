#pragma once

#include "host/zoaihost_global.h"
#include "host/zosessioninfo.h"
#include "host/zouserprofile.h"

#include <QtCore/QString>

/// An account of the suite's account SDK. Owned by the ZoAccountSdkProxy that hands it out; ask
/// the SDK again rather than keeping the pointer across an account change.
class ZOAIHOST_EXPORT IAccount
{
public:
    virtual ~IAccount();
    virtual ZoSessionInfo sessionInfo() const = 0;
    virtual QString userId() const = 0;
    virtual bool isLoggedIn() const = 0;
    virtual ZoUserProfile userProfile() const = 0;
};
