#pragma once

#include <QtCore/QString>

/// The session record of an account (IAccount::sessionInfo): two integers and four texts, the
/// first text being the session id.
struct ZoSessionInfo
{
    int kind = 0;
    int expires = 0;
    QString sessionId; ///< text 1
    QString text2;
    QString text3;
    QString text4;
};
