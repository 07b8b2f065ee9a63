#pragma once

#include "common/zoairequestinfo.h"

namespace ZoAiChat {

enum class HeaderNameDirection {
    EnvelopeToHttp, ///< request_id -> X-Client-Request-ID
    HttpToEnvelope, ///< X-Client-Request-ID or X-Request-ID -> request_id
};

/// Renames the known headers between their envelope and HTTP names; names compare without regard
/// to ASCII case, and of names that differ only in case the first in byte order wins. Names that
/// are not known are kept as they are (the case-insensitive rule applies to them too).
HeaderSet convertHeaderNames(const HeaderSet& header, HeaderNameDirection direction);

} // namespace ZoAiChat
