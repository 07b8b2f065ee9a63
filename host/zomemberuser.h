#pragma once

#include "host/zoaihost_global.h"

/// The suite's member service.
class ZOAIHOST_EXPORT ZoMemberUser
{
public:
    ZoMemberUser();
    ~ZoMemberUser();

    /// The installed service (ZoHostRuntime); null when there is none.
    static ZoMemberUser* instance();

    /// The current account's user type when the account SDK has a current account, else the
    /// profile's [account] user_type (default 0). The argument (the suite's "use the cache") makes
    /// no difference here.
    int getUserType(bool cached) const;
};
