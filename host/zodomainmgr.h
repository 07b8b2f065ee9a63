#pragma once

#include "host/zoaihost_global.h"

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QStringList>

class QUrl;

/// The suite's server domains: profile section [domains], key = domain key ("aiapichatserverv5",
/// "aiapichatserver", "ai", "root", "aichatserver"), value = base URL. Lives on the application
/// thread.
class ZOAIHOST_EXPORT ZoDomainMgr : public QObject
{
    Q_OBJECT
public:
    explicit ZoDomainMgr(QObject* parent = nullptr);
    ~ZoDomainMgr() override;

    /// The base URL of key, as configured (trimmed); empty when unknown.
    QString getDomainUrl(const QString& key) const;
    /// The value of the cookie pair that begins with key ("csrf=", or a bare name) in a cookie
    /// text such as "a=1; csrf=xyz"; empty when there is none. Only whole pair names match.
    QString parseKeyFromCookie(const QString& cookie, const QString& key) const;

    /// The hosts (lower case) of every configured domain URL.
    static QStringList ownHosts();
    /// host is one of ownHosts() (case-insensitive, exact match: no subdomains).
    static bool isOwnHost(const QString& host);
    /// url goes to one of the service's own hosts over a transport at least as safe as the
    /// configured one: https always qualifies, another scheme only when a domain of that host is
    /// configured with that very scheme (so an https domain never sends its cookie over http).
    static bool isOwnUrl(const QUrl& url);
};
