// The device id and the per-user store in the Windows registry: what the module writes is what
// the registry holds (read back with the registry's own functions), and what the registry holds
// is what the module reads.
#include "env/zoaichatutils.h"
#include "host/zohksoftwaresettings.h"
#include "host/zohostprofile.h"

#include <QtCore/QFile>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <windows.h>

namespace {

const wchar_t kDeviceKey[] = L"Software\\zoai\\roamingdevice";

std::optional<QString> readRegistry(const wchar_t* key, const wchar_t* name)
{
    wchar_t buffer[256] = {};
    DWORD size = sizeof buffer;
    if (RegGetValueW(HKEY_CURRENT_USER, key, name, RRF_RT_REG_SZ, nullptr, buffer, &size)
        != ERROR_SUCCESS)
        return std::nullopt;
    return QString::fromWCharArray(buffer);
}

bool writeRegistry(const wchar_t* key, const wchar_t* name, const QString& value)
{
    const std::wstring text = value.toStdWString();
    return RegSetKeyValueW(HKEY_CURRENT_USER, key, name, REG_SZ, text.c_str(),
               static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)))
        == ERROR_SUCCESS;
}

void deleteRegistry(const wchar_t* key, const wchar_t* name)
{
    RegDeleteKeyValueW(HKEY_CURRENT_USER, key, name);
}

// Each test runs with a profile read from a file (so the per-user store is the registry) and
// leaves the registry's device id as it found it.
class WindowsRegistry : public ::testing::Test
{
protected:
    void SetUp() override
    {
        saved = readRegistry(kDeviceKey, L"deviceid");
        deleteRegistry(kDeviceKey, L"deviceid");
        ASSERT_TRUE(dir.isValid());
        const QString path = dir.filePath(QStringLiteral("host-profile.ini"));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("[log]\nlevel=info\n");
        file.close();
        ASSERT_TRUE(ZoHostProfile::instance().load(path));
    }
    void TearDown() override
    {
        ZoHostProfile::instance().clear();
        if (saved)
            writeRegistry(kDeviceKey, L"deviceid", *saved);
        else
            deleteRegistry(kDeviceKey, L"deviceid");
    }

    QTemporaryDir dir;
    std::optional<QString> saved;
};

TEST_F(WindowsRegistry, StoreReadsAndWritesTheCurrentUsersRegistry)
{
    EXPECT_EQ(zort::ZoHKSoftwareSettings::storeFile(),
        QStringLiteral("HKEY_CURRENT_USER\\Software\\zoai"));
    zort::ZoHKSoftwareSettings store(0, QStringLiteral("roamingdevice"));

    ASSERT_TRUE(writeRegistry(kDeviceKey, L"deviceid", QStringLiteral("UUID-FROM-REGISTRY")));
    EXPECT_EQ(
        store.value(QStringLiteral("deviceid")).toString(), QStringLiteral("UUID-FROM-REGISTRY"));

    ASSERT_TRUE(store.setValue(QStringLiteral("deviceid"), QStringLiteral("UUID-FROM-STORE")));
    EXPECT_EQ(readRegistry(kDeviceKey, L"deviceid"), QStringLiteral("UUID-FROM-STORE"));

    // Another hive selector is another key; removing a value removes it from the registry.
    EXPECT_TRUE(zort::ZoHKSoftwareSettings(1, QStringLiteral("roamingdevice"))
                    .value(QStringLiteral("deviceid"))
                    .toString()
                    .isEmpty());
    store.remove(QStringLiteral("deviceid"));
    EXPECT_FALSE(readRegistry(kDeviceKey, L"deviceid").has_value());
}

TEST_F(WindowsRegistry, ConfiguredStoreFileStaysAFile)
{
    const QString ini = dir.filePath(QStringLiteral("registry.ini"));
    ZoHostProfile::instance().setValue(QStringLiteral("registry/file"), ini);
    EXPECT_EQ(zort::ZoHKSoftwareSettings::storeFile(), ini);
    ASSERT_TRUE(zort::ZoHKSoftwareSettings(0, QStringLiteral("roamingdevice"))
                    .setValue(QStringLiteral("deviceid"), QStringLiteral("UUID-IN-FILE")));
    EXPECT_TRUE(QFile::exists(ini));
    EXPECT_FALSE(readRegistry(kDeviceKey, L"deviceid").has_value());
}

// The device id is held for the process once read: one case per process (ctest runs the program
// once for each, with a filter).
TEST_F(WindowsRegistry, DeviceIdStoredInTheRegistryIsReturnedUnchanged)
{
    ASSERT_TRUE(writeRegistry(kDeviceKey, L"deviceid", QStringLiteral("UUID-KEPT-BY-THE-SUITE")));
    EXPECT_EQ(deviceId(), QStringLiteral("UUID-KEPT-BY-THE-SUITE"));
    EXPECT_EQ(readRegistry(kDeviceKey, L"deviceid"), QStringLiteral("UUID-KEPT-BY-THE-SUITE"));
}

TEST_F(WindowsRegistry, DeviceIdGeneratedIsStoredInTheRegistry)
{
    const QString id = deviceId();
    EXPECT_TRUE(QRegularExpression(
        QStringLiteral("^UUID-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$"))
                    .match(id)
                    .hasMatch())
        << id.toStdString();
    EXPECT_EQ(readRegistry(kDeviceKey, L"deviceid"), id);
    EXPECT_EQ(deviceId(), id);
}

} // namespace
