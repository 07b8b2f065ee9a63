#pragma once

#include "host/zoaccountdata.h"
#include "host/zoaihost_global.h"

#include <QtCore/QHash>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <memory>

class IAccount;
class IAuthProvider;
class ZoHostAccount;
class ZoHostAuthProvider;

/// The suite's account SDK. Lives on the application thread.
///
/// The current account comes from the profile's [account] section, read at every call, until a
/// test or the CLI sets one (setCurrentAccount, signIn, signOut, clearCurrentAccount); useProfile()
/// goes back to the profile. Every one of those calls emits currentAccountChanged(), also when
/// the account stays the same (the suite does that too when a session is refreshed).
class ZOAIHOST_EXPORT ZoAccountSdkProxy : public QObject
{
    Q_OBJECT
public:
    explicit ZoAccountSdkProxy(QObject* parent = nullptr);
    ~ZoAccountSdkProxy() override;

    /// Empty name: the current account; otherwise the account with that user id, if it is the
    /// current one or was before. Null when there is none. The SDK owns the account.
    IAccount* getAccount(const QString& name = QString()) const;
    IAuthProvider* getAuthProvider() const;
    /// The SDK's switches, profile [accountsdk] <key> ("enableGlobalNetworkProxy"); default false.
    bool isEnable(const QString& key) const;

    /// The current account's data; userId empty when there is no account.
    ZoAccountData currentData() const;

    void setCurrentAccount(const ZoAccountData& data);
    /// Signs userId in with sessionId (switching user when it differs).
    void signIn(const QString& userId, const QString& sessionId);
    /// The current account stays, signed out and without a session id.
    void signOut();
    /// No current account at all.
    void clearCurrentAccount();
    /// Back to the profile's [account] section.
    void useProfile();
    /// Emits currentAccountChanged() (after a test changed the profile's [account] section).
    void notifyAccountChanged();

signals:
    void currentAccountChanged();

private:
    ZoHostAccount* accountFor(const ZoAccountData& data) const;

    bool overridden = false;
    ZoAccountData overrideData;
    std::unique_ptr<ZoHostAuthProvider> authProvider;
    // Accounts handed out stay alive as long as the SDK, so a pointer a caller still holds after
    // a switch never dangles.
    mutable QHash<QString, std::shared_ptr<ZoHostAccount>> accounts;
};

/// The profile's [account] section as account data. signed_in defaults to "a session id is set".
ZOAIHOST_EXPORT ZoAccountData zoProfileAccountData();
