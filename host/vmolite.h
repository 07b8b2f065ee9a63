#pragma once

#include "host/zoaihost_global.h"

/// The suite's feature query, answered from the host profile's [features] section at every call.
namespace vmolite {

/// Feature 0x40000 (intranet deployment) is the key "intranet"; any feature may also be given
/// by its hexadecimal number, e.g. "0x40000" (which wins when both are present). Missing: false.
ZOAIHOST_EXPORT bool isSupported(int feature);

} // namespace vmolite
