#pragma once

#include "host/zoaihost_global.h"

#include <QtCore/QString>
#include <QtCore/QVariant>

namespace zort {
namespace zocc {

/// The suite's common-configuration settings of one group, answered from the host profile key
/// "<group>/<key>". setValue() changes the in-memory profile only.
class ZOAIHOST_EXPORT ZoCCBaseSettings
{
public:
    explicit ZoCCBaseSettings(const QString& group);
    virtual ~ZoCCBaseSettings();

    /// With a bool default the value is read as a switch, with an int default as an integer.
    /// The third argument (the suite's "read through" choice) makes no difference here.
    QVariant value(const QString& key, const QVariant& def, bool readThrough = false) const;
    void setValue(const QString& key, const QVariant& value);
    QString group() const { return groupValue; }

private:
    QString groupValue;
};

} // namespace zocc
} // namespace zort
