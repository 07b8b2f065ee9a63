#pragma once

#include <QtCore/QString>
#include <QtCore/QVariant>

/// Internal: reads a profile value typed after its default, shared by the settings classes.
namespace ZoSettingsValue {

/// A bool default reads the value as a switch, an int default as an integer, anything else gives
/// the stored value (def when missing).
QVariant read(const QString& profileKey, const QVariant& def);

} // namespace ZoSettingsValue
