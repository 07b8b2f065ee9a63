#pragma once

#include "host/zoaihost_global.h"
#include "host/zoplatform.h"

/// The suite's collected device detail of the given kind (the client asks for kind 6), from the
/// host profile key [device] collect_detail_<kind>.
/// Returns 0 and sets *out to a new system string (free it with ZoSysFreeString) when the detail
/// exists; 1 when there is none and -1 when out is null; *out is null in both cases (when given).
extern "C" ZOAIHOST_EXPORT int _vmo_GetCollectDetail(int kind, ZoSysString* out);
