#pragma once

#include "host/zoaihost_global.h"

#include <QtCore/QString>

/// Product information of the suite, read from the host profile's [product] section at every call.
namespace zort {

namespace info {
/// [product] version; default "1.0.0.0".
ZOAIHOST_EXPORT QString version();
} // namespace info

namespace product {
/// [product] channel (the distribution number); default empty.
ZOAIHOST_EXPORT QString distribNumber();
} // namespace product

namespace i18n {
/// [product] ui_language, else the system locale's name ("en_US"). With full false only the
/// language part ("en").
ZOAIHOST_EXPORT QString uiLanguage(bool full);
} // namespace i18n

/// [product] app_name; default "zoai".
ZOAIHOST_EXPORT QString appName();

namespace dirs {
/// [product] home, the suite's home folder; default the per-user data folder + "/zoai".
ZOAIHOST_EXPORT QString velmorHome();
} // namespace dirs

} // namespace zort
