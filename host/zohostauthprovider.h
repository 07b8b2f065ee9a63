#pragma once

#include "host/iauthprovider.h"

class ZoAccountSdkProxy;

/// The host's login-cookie provider: sets the cookie "qel_sid" = the current session id, and only
/// for requests to the service's own hosts (the hosts of the profile's [domains] URLs) over https,
/// or over the scheme that host is configured with (ZoDomainMgr::isOwnUrl). Any other URL, no
/// signed-in account or an empty session id: nothing is set, false is returned.
class ZOAIHOST_EXPORT ZoHostAuthProvider final : public IAuthProvider
{
public:
    explicit ZoHostAuthProvider(const ZoAccountSdkProxy* sdk);
    ~ZoHostAuthProvider() override;

    bool attachAuthCookiesToRequest(
        QNetworkRequest& request, const QString& method, const QUrl& url) override;

private:
    const ZoAccountSdkProxy* accountSdk; // owns this provider
};
