#pragma once

#include "host/zoaihost_global.h"

#include <QtCore/QString>

/// The host's TLS trust: the profile's [tls] ca_file (PEM, one or more certificates) is trusted in
/// addition to the system's certificate authorities.
class ZOAIHOST_EXPORT ZoHostTls
{
public:
    /// The configured CA file (absolute); empty when there is none.
    static QString trustedCaFile();
    /// Adds the CA file's certificates to QSslConfiguration::defaultConfiguration() (once each).
    /// Returns the number of certificates added; -1 when a configured file holds none.
    static int applyToDefaultConfiguration();
};
