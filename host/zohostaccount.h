#pragma once

#include "host/iaccount.h"
#include "host/zoaccountdata.h"

/// The host's account: an IAccount over a ZoAccountData. A signed-out account has no session id.
class ZOAIHOST_EXPORT ZoHostAccount final : public IAccount
{
public:
    explicit ZoHostAccount(const ZoAccountData& data);
    ~ZoHostAccount() override;

    ZoSessionInfo sessionInfo() const override;
    QString userId() const override;
    bool isLoggedIn() const override;
    ZoUserProfile userProfile() const override;

    ZoAccountData data() const { return dataValue; }
    void setData(const ZoAccountData& data) { dataValue = data; }

private:
    ZoAccountData dataValue;
};
