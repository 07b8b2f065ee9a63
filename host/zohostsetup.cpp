#include "host/zohostsetup.h"

#include "host/zohostprofile.h"
#include "host/zoxlogger.h"

#include <QtCore/QFileInfo>
#include <atomic>

namespace {

std::atomic<bool> profileLooked { false }; // at the first request only
std::atomic<bool> profileMissing { false };
std::atomic<bool> pushSaid { false };

bool withoutProfile()
{
    if (qEnvironmentVariableIsSet("ZOAI_HOST_PROFILE"))
        return false; // a file named, or an in-memory profile on purpose
    const ZoHostProfile& profile = ZoHostProfile::instance();
    return !QFileInfo::exists(profile.path())
        && profile.childKeys(QStringLiteral("domains")).isEmpty();
}

QString shownPath()
{
    const QString path = ZoHostProfile::instance().path();
    return path.isEmpty() ? QStringLiteral("in memory") : path;
}

// True for the first caller only.
bool first(std::atomic<bool>& flag)
{
    return !flag.load(std::memory_order_acquire) && !flag.exchange(true);
}

} // namespace

namespace ZoHostSetup {

void onRequestNeeds()
{
    if (!first(profileLooked) || !withoutProfile())
        return;
    profileMissing.store(true, std::memory_order_release);
    ZoxLogger::writeWarning(QStringLiteral("zoaihost"),
        QStringLiteral("ZoHostSetup::onRequestNeeds the host is not set up: no host profile "
                       "(ZOAI_HOST_PROFILE is not set and there is no file at [%1]), so there "
                       "are no server domains, no account and no credentials; see "
                       "docs/host-profile.md")
            .arg(ZoHostProfile::defaultPath()));
}

void onPushRegistrationOff()
{
    onRequestNeeds();
    // Without a profile the switch is off as well: said already.
    if (!first(pushSaid) || profileMissing.load(std::memory_order_acquire))
        return;
    ZoxLogger::writeWarning(QStringLiteral("zoaihost"),
        QStringLiteral("ZoHostSetup::onPushRegistrationOff the host is not set up for the long "
                       "connection: host profile [%1] lacks [zocmc] "
                       "AiPushBizSdk.registerAuthInfo=true (push registration is off without "
                       "it), so long-connection requests end with 401")
            .arg(shownPath()));
}

} // namespace ZoHostSetup
