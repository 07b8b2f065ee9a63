// The operating-system calls: module path by address, module version, system strings.
#include "host/zohostprofile.h"
#include "host/zoplatform.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <gtest/gtest.h>

namespace {

TEST(Platform, ModulePathOfAnAddress)
{
    // Code of libzoaihost lies in libzoaihost, code of this program in this program.
    const QString host
        = ZoPlatform::modulePathForAddress(reinterpret_cast<const void*>(&ZoHostProfile::instance));
#ifdef _WIN32
    EXPECT_EQ(QFileInfo(host).fileName(), QStringLiteral("zoaihost.dll")) << qPrintable(host);
#else
    EXPECT_TRUE(QFileInfo(host).fileName().startsWith(QStringLiteral("libzoaihost.so")))
        << qPrintable(host);
#endif
    EXPECT_TRUE(QFileInfo(host).isAbsolute());
    static int local = 0;
    const QString self = ZoPlatform::modulePathForAddress(&local);
    EXPECT_EQ(QFileInfo(self).canonicalFilePath(),
        QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath());
    EXPECT_TRUE(ZoPlatform::modulePathForAddress(nullptr).isEmpty());
}

// Windows reads the version resource instead (tests/windows).
#ifndef _WIN32
TEST(Platform, ProductVersionIsTheBuildTimeValueOffWindows)
{
    const QString host
        = ZoPlatform::modulePathForAddress(reinterpret_cast<const void*>(&ZoHostProfile::instance));
    EXPECT_EQ(
        ZoPlatform::fileProductVersion(host, QStringLiteral("1.2.1.0")), QStringLiteral("1.2.1.0"));
    EXPECT_TRUE(ZoPlatform::fileProductVersion(host).isEmpty());
}
#endif

TEST(Platform, SystemStringsRoundTrip)
{
    // The last character lies outside the 16-bit range and takes two UTF-16 units, so a copy that
    // miscounts units would fail here.
    const QString text = QStringLiteral("device \u00e9\u4e2d 😀");
    ZoSysString s = ZoSysAllocString(text);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(ZoSysStringToQString(s), text);
    ZoSysFreeString(s);
    // A null QString still yields an allocated, empty system string that has to be freed. Only a
    // null system string converts back to a null QString.
    ZoSysString empty = ZoSysAllocString(QString());
    ASSERT_NE(empty, nullptr);
    EXPECT_TRUE(ZoSysStringToQString(empty).isEmpty());
    ZoSysFreeString(empty);
    ZoSysFreeString(nullptr);
    EXPECT_TRUE(ZoSysStringToQString(nullptr).isNull());
}

} // namespace
