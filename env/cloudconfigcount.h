#pragma once

#include <QtCore/QString>
#include <QtCore/QVariantMap>

/// A count (minutes, a percentage) from the client cloud configuration (getCombData): member key
/// as a whole number from 0 to maxValue. A number or a text holding a decimal integer counts; a
/// fraction is cut to its whole part and a value above maxValue gives maxValue. fallback when the
/// member is missing, negative, not finite, a flag, or anything else that is not a number.
int cloudConfigCount(const QVariantMap& config, const QString& key, int maxValue, int fallback);
