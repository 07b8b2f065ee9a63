#pragma once

#include "gen-cpp/eventpayload_types.h"

#include <QtCore/QByteArray>

/// The bytes that travel on the push connection for one request: payload written with the Thrift
/// compact protocol into a memory buffer, with no message envelope around the struct.
///
/// Header {a: b} with body c gives 1B 01 88 01 61 01 62 18 01 63 00; an empty header with an
/// empty body gives 1B 00 18 00 00. The header map is written in its own (byte-wise) order, so the
/// same envelope always gives the same bytes.
///
/// Throws what Thrift throws when memory runs out; callers on the library's boundary catch it.
QByteArray serializePayload(const cloudnotify::proto::clouddisk::EventPayload& payload);
