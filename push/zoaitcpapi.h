#pragma once

#include "common/zoairequestinfo.h"

#include <QtCore/QByteArray>

namespace ZoAiChat {
namespace TcpApi {

/// Signs a long-connection request: sets access_id, content_md5 (MD5 hex of request.body) and
/// signature (HMAC-SHA1 hex of content_md5 under the deployment's signing key) in header,
/// replacing entries of those names. Returns the signature. Neither the access id nor the key
/// is ever logged.
QByteArray addSignature(HeaderSet& header, const RequestInfo& request);

} // namespace TcpApi
} // namespace ZoAiChat
