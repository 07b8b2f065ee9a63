// The plug-in's one exported symbol.
#include "zopushmanager.h"

/// The process-wide push SDK manager, created on the first call; null without a
/// QCoreApplication. Owned by the plug-in: give it back with CloudNotifyManager::release().
extern "C" __attribute__((visibility("default"))) CloudNotifyManager* CloudNotifyManagerInstance()
{
    return ZoPushManager::instance();
}
