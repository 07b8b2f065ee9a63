/*
 * Fixes the settings group to "common"; reading and writing come from the base class.
 */
#include "host/zocccommonsettings.h"

ZoCCCommonSettings::ZoCCCommonSettings(bool watch)
    : zort::zocc::ZoCCBaseSettings(QStringLiteral("common"))
{
    Q_UNUSED(watch);
}

ZoCCCommonSettings::~ZoCCCommonSettings() = default;
