#pragma once

#include "host/userinfo.h"
#include "host/zoaihost_global.h"

#include <QtCore/QObject>

/// The suite's intranet session (ZoCoreApplication::currentSession). Answers from the profile's
/// [session] section at every call until a test sets its own record (setUserInfo); useProfile()
/// goes back. Lives on the application thread.
class ZOAIHOST_EXPORT ZoSession : public QObject
{
    Q_OBJECT
public:
    explicit ZoSession(QObject* parent = nullptr);
    ~ZoSession() override;

    bool isLoggedIn() const;
    void fillUserInfo(UserInfo& info) const;

    void setUserInfo(const UserInfo& info, bool loggedIn);
    void useProfile();

    /// The profile's [session] section as a record, and its signed-in flag (default: a session
    /// id is set).
    static UserInfo profileUserInfo();
    static bool profileLoggedIn();

private:
    bool overridden = false;
    bool overrideLoggedIn = false;
    UserInfo overrideInfo;
};
