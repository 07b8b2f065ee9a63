#pragma once

#include <QtCore/QString>
#include <QtCore/QStringList>

/// The suite's record of the signed-in user in intranet mode, filled by ZoSession::fillUserInfo.
/// Texts 1-4, a text list, texts 5-10 and three flags, in this order.
struct UserInfo
{
    QString text1;
    QString userId; ///< text 2
    QString userName; ///< text 3
    QString cookie; ///< text 4: the session's cookie text, e.g. "csrf=...; qel_sid=..."
    QStringList texts;
    QString text5;
    QString sessionId; ///< text 6
    QString text7;
    QString text8;
    QString text9;
    QString text10;
    bool flag1 = false;
    bool flag2 = false;
    bool flag3 = false;
};
