#include "host/zodomainmgr.h"

#include "host/zohostprofile.h"
#include "host/zohostsetup.h"

#include <QtCore/QUrl>

ZoDomainMgr::ZoDomainMgr(QObject* parent)
    : QObject(parent)
{ }

ZoDomainMgr::~ZoDomainMgr() = default;

QString ZoDomainMgr::getDomainUrl(const QString& key) const
{
    if (key.isEmpty())
        return {};
    ZoHostSetup::onRequestNeeds();
    return ZoHostProfile::instance().text(QLatin1String("domains/") + key).trimmed();
}

QString ZoDomainMgr::parseKeyFromCookie(const QString& cookie, const QString& key) const
{
    QString name = key.trimmed();
    if (name.isEmpty())
        return {};
    // The equals sign makes the match cover the whole name: "csrf" becomes "csrf=", which
    // "csrf2=x" does not begin with.
    if (!name.endsWith(QLatin1Char('=')))
        name += QLatin1Char('=');
    const QStringList pairs = cookie.split(QLatin1Char(';'));
    for (const QString& pair : pairs) {
        const QString p = pair.trimmed();
        // The first match wins. In "a=1; csrf=xyz" the second piece is trimmed to "csrf=xyz", and
        // dropping five characters leaves "xyz".
        if (p.startsWith(name))
            return p.mid(name.size()).trimmed();
    }
    return {};
}

QStringList ZoDomainMgr::ownHosts()
{
    const ZoHostProfile& profile = ZoHostProfile::instance();
    QStringList hosts;
    const QStringList keys = profile.childKeys(QStringLiteral("domains"));
    for (const QString& key : keys) {
        const QUrl url(profile.text(QLatin1String("domains/") + key).trimmed());
        const QString host = url.host().toLower();
        // A value without a scheme, such as "api.example", parses as a path with an empty host and
        // is skipped.
        if (url.isValid() && !host.isEmpty() && !hosts.contains(host))
            hosts.append(host);
    }
    return hosts;
}

bool ZoDomainMgr::isOwnHost(const QString& host)
{
    const QString h = host.toLower();
    return !h.isEmpty() && ownHosts().contains(h);
}

bool ZoDomainMgr::isOwnUrl(const QUrl& url)
{
    if (!url.isValid() || url.host().isEmpty())
        return false;
    const QString host = url.host().toLower();
    const QString scheme = url.scheme().toLower();
    const ZoHostProfile& profile = ZoHostProfile::instance();
    const QStringList keys = profile.childKeys(QStringLiteral("domains"));
    for (const QString& key : keys) {
        const QUrl domain(profile.text(QLatin1String("domains/") + key).trimmed());
        // Keeps looking after a mismatch, since several domains may share a host with different
        // schemes.
        if (!domain.isValid() || domain.host().toLower() != host)
            continue;
        if (scheme == QLatin1String("https") || scheme == domain.scheme().toLower())
            return true;
    }
    return false;
}
