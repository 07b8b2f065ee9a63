#pragma once

#include "host/zoaihost_global.h"

#include <QtCore/QString>

class QNetworkRequest;
class QUrl;

/// The account SDK's provider of login cookies.
class ZOAIHOST_EXPORT IAuthProvider
{
public:
    virtual ~IAuthProvider();
    /// Adds the login cookies for a request of method to url. True if done.
    virtual bool attachAuthCookiesToRequest(
        QNetworkRequest& request, const QString& method, const QUrl& url)
        = 0;
};
