#pragma once

#include "host/zoaihost_global.h"

/// The host's choice of HTTP transport for the client library's requests: the profile's
/// [http] transport, "curl" (the default: libcurl driven by the Qt event loop) or "qt" (Qt's own
/// network access). The environment variable ZOAI_HTTP_TRANSPORT, when set and not empty, wins
/// over the profile, so that a whole program can be run against either transport.
class ZOAIHOST_EXPORT ZoHostHttp
{
public:
    enum class Transport {
        Curl,
        Qt,
    };

    /// Read at every call; an unknown value counts as the default.
    static Transport transport();
};
