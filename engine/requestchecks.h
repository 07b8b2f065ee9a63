#pragma once

#include "common/zoairequestinfo.h"

#include <QtCore/QJsonValue>
#include <QtCore/QString>

/// The checks a request passes before anything of it is built or sent. Caller values must not
/// split a header line, name a header that is the client's alone, move a request to another host
/// or path, or be so deep or so large that building the request takes the host process down.
/// Each check answers with the refusal text (naming the value), or an empty text when the value
/// passes; the engine answers a refused request with 60005.
namespace ZoAiChat {

/// Nesting limit of request data and parameters, the JSON parser's own: the body as sent may
/// nest at most this many objects and arrays.
constexpr int kMaxJsonDepth = 1024;
/// Default of the outgoing body limit (32 MiB).
constexpr qint64 kDefaultMaxBodyBytes = qint64 { 32 } * 1024 * 1024;

/// The outgoing body limit in bytes: the host value "AiChatClient"/"maxRequestBodyBytes", read at
/// every call; missing, not a number or below 1 gives kDefaultMaxBodyBytes.
qint64 maxRequestBodyBytes();

/// Refuses a value nested deeper than maxDepth, or whose compact JSON text is surely longer than
/// maxBytes (a value below 0 sets no size limit). Walks the value without recursion and
/// serialises nothing, so that neither the stack nor the memory depends on what the caller built.
/// With counted, the bytes counted go there: a lower bound of the compact text's size, which is
/// the whole value's when it passes and what was walked until the refusal otherwise.
QString checkJsonValue(const QJsonValue& value, const char* name, int maxDepth, qint64 maxBytes,
    qint64* counted = nullptr);

/// Refuses caller values that become headers: the event type, "request_id", "component",
/// "api_ver" and every member of "api_header". Names must be HTTP tokens, values must be safe
/// (isUnsafeHeaderValue), and "api_header" may not set Host, Content-Length, Transfer-Encoding,
/// Connection, Cookie or Authorization. An empty "api_header" name is ignored, as it is when
/// packing.
QString checkHeaderValues(const char* eventType, const QJsonValue& params);

/// Refuses a header set with a name that is not an HTTP token or a value that is not safe.
QString checkHeaderSet(const HeaderSet& header);

/// Refuses an HTTP path that is not a path on the configured base URL. With or without a leading
/// "/", it may not start with "//", be a whole URL (a scheme before its first "/"), hold "@", a
/// backslash, a control character, an encoded "/", "\" or "%" (%2F, %5C, %25) in a segment, or
/// a dot segment (also written %2E) that climbs above the base path. The query and the fragment
/// are not path.
QString checkApiPath(const QString& path);

/// The request URL: base and path with exactly one "/" between them, whether the base ends with
/// "/" and whether the path starts with one. Without a base, the path alone, after its "/".
QString joinBaseAndPath(const QString& base, const QString& apiPath);

/// Whether apiPath names the known path, each written with or without its leading "/".
bool isSameApiPath(const QString& apiPath, const QString& known);

/// Whether a value would end a header's line or a log line: it holds CR, LF, NUL, another
/// control character (tab aside), or one of the line breaks U+0085, U+2028 and U+2029.
bool isUnsafeHeaderValue(const QString& value);

/// RFC 9110 token: one or more of the letters, digits and !#$%&'*+-.^_`|~.
bool isHttpToken(const QByteArray& name);

} // namespace ZoAiChat
