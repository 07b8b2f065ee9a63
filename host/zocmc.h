#pragma once

#include "host/zoaihost_global.h"

#include <QtCore/QString>

/// The suite's feature switches and switch values, read from the host profile's [zocmc] section
/// at every call: a switch is the key of its name ("HeaderContainsCsrf"), a value is the key
/// "<group>.<key>" ("AIServer.value").
namespace zort {
namespace zocmc {

/// The switch `name`; false when it is missing.
ZOAIHOST_EXPORT bool support(const QString& name);
/// The text of group/key; empty when it is missing.
ZOAIHOST_EXPORT QString value(const QString& group, const QString& key);
/// The flag of group/key. *ok (when given) tells whether the value exists and is a flag; false is
/// returned otherwise.
ZOAIHOST_EXPORT bool boolValue(const QString& group, const QString& key, bool* ok);

} // namespace zocmc
} // namespace zort
