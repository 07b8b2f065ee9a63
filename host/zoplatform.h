#pragma once

#include "host/zoaihost_global.h"

#include <QtCore/QString>

#ifdef _WIN32
using ZoSysString = wchar_t*; ///< a BSTR
#else
/// The platform's system string: a null-terminated UTF-16 text allocated by ZoSysAllocString.
using ZoSysString = char16_t*;
#endif

/// Allocates a system string holding text; free it with ZoSysFreeString. Null on failure.
ZOAIHOST_EXPORT ZoSysString ZoSysAllocString(const QString& text);
/// Frees a string from ZoSysAllocString (or from a host call that hands one out); null is fine.
ZOAIHOST_EXPORT void ZoSysFreeString(ZoSysString s);
/// The text of a system string; empty for null.
ZOAIHOST_EXPORT QString ZoSysStringToQString(const ZoSysString s);

/// The few operating-system calls the client needs.
namespace ZoPlatform {

/// Full path, with native separators, of the loaded module (executable or shared library) whose
/// code or data holds address; empty when the system cannot tell.
ZOAIHOST_EXPORT QString modulePathForAddress(const void* address);

/// Product version of a module file, four numbers joined by ".". Windows reads the file's version
/// resource (empty on any failure). Other systems have no version resource: they return
/// buildTimeVersion, the version the caller was built with (may be empty).
ZOAIHOST_EXPORT QString fileProductVersion(
    const QString& filePath, const QString& buildTimeVersion = {});

} // namespace ZoPlatform
