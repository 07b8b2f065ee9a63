/*
 * Serves the session's user record and login state from one of two sources, the host profile or a
 * record held in the object. One flag switches both answers together, so they do not mix sources.
 * The static readers go to the profile whatever that flag says.
 */
#include "host/zosession.h"

#include "host/zohostprofile.h"

ZoSession::ZoSession(QObject* parent)
    : QObject(parent)
{ }

ZoSession::~ZoSession() = default;

UserInfo ZoSession::profileUserInfo()
{
    const ZoHostProfile& p = ZoHostProfile::instance();
    auto t = [&p](const char* name) {
        return p.text(QLatin1String("session/") + QLatin1String(name));
    };
    UserInfo u;
    u.text1 = t("text1");
    u.userId = t("user_id").trimmed();
    u.userName = t("user_name");
    u.cookie = t("cookie");
    const QString texts = p.text(QStringLiteral("session/texts"));
    // Splitting an empty text would give one empty item, so a blank value is kept out and leaves
    // the list empty. Inside a list empty items keep their place: "a,,b" gives three entries.
    if (!texts.trimmed().isEmpty()) {
        const QStringList items = texts.split(QLatin1Char(','));
        for (const QString& item : items)
            u.texts.append(item.trimmed());
    }
    u.text5 = t("text5");
    u.sessionId = t("session_id").trimmed();
    u.text7 = t("text7");
    u.text8 = t("text8");
    u.text9 = t("text9");
    u.text10 = t("text10");
    u.flag1 = p.flag(QStringLiteral("session/flag1"));
    u.flag2 = p.flag(QStringLiteral("session/flag2"));
    u.flag3 = p.flag(QStringLiteral("session/flag3"));
    return u;
}

bool ZoSession::profileLoggedIn()
{
    const ZoHostProfile& p = ZoHostProfile::instance();
    // The session id merely supplies the default; a signed_in value in the profile decides over
    // it.
    return p.flag(QStringLiteral("session/signed_in"),
        !p.text(QStringLiteral("session/session_id")).trimmed().isEmpty());
}

bool ZoSession::isLoggedIn() const
{
    return overridden ? overrideLoggedIn : profileLoggedIn();
}

void ZoSession::fillUserInfo(UserInfo& info) const
{
    info = overridden ? overrideInfo : profileUserInfo();
}

void ZoSession::setUserInfo(const UserInfo& info, bool loggedIn)
{
    // The login state is taken as given and not derived from the record, so a record with a
    // session id can still count as signed out.
    overridden = true;
    overrideInfo = info;
    overrideLoggedIn = loggedIn;
}

void ZoSession::useProfile()
{
    overridden = false;
    // Resetting the record as well keeps its cookie and session id from lingering in the object.
    overrideInfo = UserInfo();
    overrideLoggedIn = false;
}
