/*
 * Serves account data from one of two sources: the host profile, or an override held in memory
 * once an account has been set in code. Lookups and changes both start from currentData(), which
 * picks the source. Account objects are cached by user id and updated in place, so a pointer
 * handed out earlier shows later data. The sign-in, sign-out and clear calls all go through
 * setCurrentAccount(), which updates the cache before it emits the change signal.
 */
#include "host/zoaccountsdkproxy.h"

#include "host/zohostaccount.h"
#include "host/zohostauthprovider.h"
#include "host/zohostprofile.h"

ZoAccountData zoProfileAccountData()
{
    const ZoHostProfile& p = ZoHostProfile::instance();
    ZoAccountData d;
    d.userId = p.text(QStringLiteral("account/user_id")).trimmed();
    d.sessionId = p.text(QStringLiteral("account/session_id")).trimmed();
    // Needs the trimmed session id read above: a blank one counts as signed out unless the
    // signed_in key says otherwise.
    d.signedIn = p.flag(QStringLiteral("account/signed_in"), !d.sessionId.isEmpty());
    d.userType = p.integer(QStringLiteral("account/user_type"), 0);
    d.nickName = p.text(QStringLiteral("account/nick_name"));
    d.fallbackText = p.text(QStringLiteral("account/fallback_text"));
    d.avatarUrl = p.text(QStringLiteral("account/avatar_url"));
    d.sessionKind = p.integer(QStringLiteral("account/session_kind"), 0);
    d.sessionExpires = p.integer(QStringLiteral("account/session_expires"), 0);
    d.sessionText2 = p.text(QStringLiteral("account/session_text2"));
    d.sessionText3 = p.text(QStringLiteral("account/session_text3"));
    d.sessionText4 = p.text(QStringLiteral("account/session_text4"));
    return d;
}

ZoAccountSdkProxy::ZoAccountSdkProxy(QObject* parent)
    : QObject(parent)
    , authProvider(std::make_unique<ZoHostAuthProvider>(this))
{ }

ZoAccountSdkProxy::~ZoAccountSdkProxy() = default;

ZoAccountData ZoAccountSdkProxy::currentData() const
{
    return overridden ? overrideData : zoProfileAccountData();
}

ZoHostAccount* ZoAccountSdkProxy::accountFor(const ZoAccountData& data) const
{
    if (data.userId.isEmpty())
        return nullptr;
    // Indexing inserts a null entry for a new id, which the next lines fill; an existing object is
    // updated, never replaced.
    std::shared_ptr<ZoHostAccount>& slot = accounts[data.userId];
    if (!slot)
        slot = std::make_shared<ZoHostAccount>(data);
    else
        slot->setData(data);
    return slot.get();
}

IAccount* ZoAccountSdkProxy::getAccount(const QString& name) const
{
    const ZoAccountData current = currentData();
    // The current account takes this path even when asked for by id, so its cached object is
    // refreshed from the source first.
    if (name.isEmpty() || name == current.userId)
        return accountFor(current);
    const auto it = accounts.constFind(name);
    return it == accounts.constEnd() ? nullptr : it.value().get();
}

IAuthProvider* ZoAccountSdkProxy::getAuthProvider() const
{
    return authProvider.get();
}

bool ZoAccountSdkProxy::isEnable(const QString& key) const
{
    if (key.isEmpty())
        return false;
    return ZoHostProfile::instance().flag(QLatin1String("accountsdk/") + key, false);
}

void ZoAccountSdkProxy::setCurrentAccount(const ZoAccountData& data)
{
    // An account that is no longer current keeps its last data but loses its session.
    const ZoAccountData previous = currentData();
    // Going from u1 to u2 strips u1's object of its session; setting u1 again skips this, and
    // accountFor() below just refreshes it.
    if (!previous.userId.isEmpty() && previous.userId != data.userId) {
        const auto it = accounts.constFind(previous.userId);
        if (it != accounts.constEnd()) {
            ZoAccountData old = previous;
            old.signedIn = false;
            old.sessionId.clear();
            it.value()->setData(old);
        }
    }
    overridden = true;
    overrideData = data;
    // Caches the account even if nobody has asked for it, so it can still be found by id after the
    // next switch.
    accountFor(overrideData);
    emit currentAccountChanged();
}

void ZoAccountSdkProxy::signIn(const QString& userId, const QString& sessionId)
{
    ZoAccountData d = currentData();
    // A different user starts from blank data, so the former user's nickname and type do not carry
    // over.
    if (d.userId != userId)
        d = ZoAccountData();
    d.userId = userId;
    d.sessionId = sessionId;
    d.signedIn = true;
    setCurrentAccount(d);
}

void ZoAccountSdkProxy::signOut()
{
    // When the profile is the source, this copies its data into the override, and later profile
    // edits stay unseen until useProfile().
    ZoAccountData d = currentData();
    d.signedIn = false;
    d.sessionId.clear();
    setCurrentAccount(d);
}

void ZoAccountSdkProxy::clearCurrentAccount()
{
    setCurrentAccount(ZoAccountData());
}

void ZoAccountSdkProxy::useProfile()
{
    overridden = false;
    overrideData = ZoAccountData();
    emit currentAccountChanged();
}

void ZoAccountSdkProxy::notifyAccountChanged()
{
    emit currentAccountChanged();
}
