/*
 * Puts system strings, the lookup of the module behind an address and the reading of a file's
 * product version behind functions that look the same on Windows and elsewhere. The body of each
 * is chosen at compile time. A string made by ZoSysAllocString() must go back through
 * ZoSysFreeString(), because each branch pairs its own allocator with its own release call.
 */
#include "host/zoplatform.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <cstdlib>
#include <cstring>

#ifdef _WIN32
// windows.h first: oleauto.h relies on its types.
// clang-format off
#include <windows.h>
#include <oleauto.h>
// clang-format on
#else
#include <dlfcn.h>
#endif

#ifdef _WIN32

ZoSysString ZoSysAllocString(const QString& text)
{
    // The length is passed along, so a zero unit inside the text is kept; SysStringLen() reads
    // that length back later.
    return SysAllocStringLen(
        reinterpret_cast<const OLECHAR*>(text.utf16()), static_cast<UINT>(text.size()));
}

void ZoSysFreeString(ZoSysString s)
{
    SysFreeString(s);
}

QString ZoSysStringToQString(const ZoSysString s)
{
    return s ? QString::fromWCharArray(s, static_cast<int>(SysStringLen(s))) : QString();
}

#else

ZoSysString ZoSysAllocString(const QString& text)
{
    const size_t units = static_cast<size_t>(text.size());
    // One extra unit holds the terminator: "abc" takes 8 bytes. An empty text still gets a block,
    // so null means only that the allocation failed.
    auto* out = static_cast<char16_t*>(std::malloc((units + 1) * sizeof(char16_t)));
    if (!out)
        return nullptr;
    if (units)
        std::memcpy(out, text.utf16(), units * sizeof(char16_t));
    out[units] = u'\0';
    return out;
}

void ZoSysFreeString(ZoSysString s)
{
    std::free(s);
}

QString ZoSysStringToQString(const ZoSysString s)
{
    // No length is stored in this branch; reading stops at the first zero unit.
    return s ? QString::fromUtf16(s) : QString();
}

#endif

namespace ZoPlatform {

QString modulePathForAddress(const void* address)
{
    if (!address)
        return {};
#ifdef _WIN32
    HMODULE module = nullptr;
    // 6 = GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT
    if (!GetModuleHandleExW(6, static_cast<LPCWSTR>(address), &module))
        return {};
    wchar_t buffer[MAX_PATH] = {};
    const DWORD n = GetModuleFileNameW(module, buffer, MAX_PATH);
    // A path that does not fit is cut and n equals MAX_PATH, so nothing is returned rather than
    // part of a path.
    if (n == 0 || n >= MAX_PATH)
        return {};
    return QDir::toNativeSeparators(QString::fromWCharArray(buffer, static_cast<int>(n)));
#else
    Dl_info info {};
    if (dladdr(address, &info) == 0 || !info.dli_fname || !*info.dli_fname)
        return {};
    const QString path = QString::fromLocal8Bit(info.dli_fname);
    if (QFileInfo(path).isAbsolute())
        return QDir::toNativeSeparators(QDir::cleanPath(path));
    // The main program may be reported by the name it was started with, relative to a working
    // directory that has changed since; the kernel knows its real file.
    const QString exe = QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget();
    // The names are compared because a shared library may also be reported by a relative path and
    // must not be answered with the executable's.
    if (!exe.isEmpty() && QFileInfo(exe).fileName() == QFileInfo(path).fileName())
        return QDir::toNativeSeparators(exe);
    return QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath());
#endif
}

QString fileProductVersion(const QString& filePath, const QString& buildTimeVersion)
{
#ifdef _WIN32
    Q_UNUSED(buildTimeVersion);
    const std::wstring file = filePath.toStdWString();
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeW(file.c_str(), &handle);
    if (size == 0)
        return {};
    QByteArray data(static_cast<int>(size), '\0');
    if (!GetFileVersionInfoW(file.c_str(), 0, size, data.data()))
        return {};
    // Will point into data, which must outlive it.
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT len = 0;
    if (!VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &len) || !fixed
        || len < sizeof(VS_FIXEDFILEINFO))
        return {};
    // Each 32-bit half packs two 16-bit numbers: MS 0x00020005 and LS 0x0001000A give 2.5.1.10.
    return QStringLiteral("%1.%2.%3.%4")
        .arg(HIWORD(fixed->dwProductVersionMS))
        .arg(LOWORD(fixed->dwProductVersionMS))
        .arg(HIWORD(fixed->dwProductVersionLS))
        .arg(LOWORD(fixed->dwProductVersionLS));
#else
    Q_UNUSED(filePath);
    return buildTimeVersion;
#endif
}

} // namespace ZoPlatform
