#pragma once

#include "host/zoccbasesettings.h"

/// The suite's common settings: profile section [common] (e.g. "usingVmosidEnabled").
class ZOAIHOST_EXPORT ZoCCCommonSettings : public zort::zocc::ZoCCBaseSettings
{
public:
    /// The argument (the suite's "watch for changes") makes no difference here.
    explicit ZoCCCommonSettings(bool watch = false);
    ~ZoCCCommonSettings() override;
};

namespace zort {
namespace zocc {
using ZoCCCommonSettings = ::ZoCCCommonSettings;
} // namespace zocc
} // namespace zort
