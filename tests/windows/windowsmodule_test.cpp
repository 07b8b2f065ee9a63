// The module's own file, handle and version resource, and the plug-in loader's default roots, as
// Windows reports them: the module is loaded as the suite loads it (LoadLibraryW, the two entry
// points by name) and talks to the test only through the host runtime's services.
#include "host/zohostprofile.h"
#include "host/zohostruntime.h"
#include "host/zolibraries.h"
#include "host/zoplatform.h"
#include "support/eventloop.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonObject>
#include <QtCore/QLibrary>
#include <gtest/gtest.h>
#include <memory>
#include <windows.h>
#include <zoaichatclient/IZoAiChatClient.h>

using zoai::test::waitFor;

namespace {

QString native(const char* path)
{
    return QDir::toNativeSeparators(QFileInfo(QString::fromUtf8(path)).absoluteFilePath());
}

// What the system itself says the loaded file of a module is.
QString systemFileName(HMODULE module)
{
    wchar_t buffer[MAX_PATH] = {};
    const DWORD n = GetModuleFileNameW(module, buffer, MAX_PATH);
    return QString::fromWCharArray(buffer, static_cast<int>(n));
}

int probeFunction()
{
    return 7;
}

class WindowsModule : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ZoHostProfile::instance().clear();
        ZoHostRuntime::setPluginRoot(QString());
        ZoHostRuntime::clearCapturedEvents();
    }
    void TearDown() override
    {
        ZoHostRuntime::stopEventCapture();
        ZoHostRuntime::clearCapturedEvents();
    }
};

TEST_F(WindowsModule, AddressesResolveToTheFileOfTheirOwnModule)
{
    HMODULE module = LoadLibraryW(native(ZOAI_WIN_MODULE_FILE).toStdWString().c_str());
    ASSERT_NE(module, nullptr) << GetLastError();
    const auto create = reinterpret_cast<const void*>(GetProcAddress(module, "CreateChatClient"));
    ASSERT_NE(create, nullptr);

    struct Case
    {
        const char* what;
        const void* address;
        QString expected;
    };
    const auto onHeap = std::make_unique<int>(0);
    const Case cases[] = {
        { "an entry point of the module", create, systemFileName(module) },
        { "a function of the host runtime",
            reinterpret_cast<const void*>(&ZoPlatform::modulePathForAddress),
            systemFileName(GetModuleHandleW(L"zoaihost.dll")) },
        { "a function of the program", reinterpret_cast<const void*>(&probeFunction),
            systemFileName(nullptr) },
        { "data outside every module", onHeap.get(), QString() },
        { "no address", nullptr, QString() },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ZoPlatform::modulePathForAddress(c.address), c.expected);
    }
    // Windows' own form: a drive, backslashes, the file's real name.
    EXPECT_EQ(systemFileName(module), native(ZOAI_WIN_MODULE_FILE));
    EXPECT_TRUE(systemFileName(module).endsWith(QLatin1String("\\zoaichatclient.dll")));
}

TEST_F(WindowsModule, ProductVersionComesFromTheVersionResource)
{
    const QString expected = QStringLiteral(ZOAI_WIN_MODULE_VERSION);
    // The version the caller was built with is what other systems answer; Windows reads the file.
    const QString buildTime = QStringLiteral("9.8.7.6");
    EXPECT_EQ(ZoPlatform::fileProductVersion(native(ZOAI_WIN_MODULE_FILE), buildTime), expected);
    // A DLL without a version resource, a file that is not a module, a missing file.
    EXPECT_EQ(ZoPlatform::fileProductVersion(native(ZOAI_WIN_PLUGIN_FILE), buildTime), QString());
    EXPECT_EQ(ZoPlatform::fileProductVersion(
                  QDir::toNativeSeparators(QCoreApplication::applicationDirPath())
                      + QStringLiteral("\\missing.dll"),
                  buildTime),
        QString());
}

TEST_F(WindowsModule, UsageEventsCarryTheModulesFileNameAndResourceVersion)
{
    HMODULE module = LoadLibraryW(native(ZOAI_WIN_MODULE_FILE).toStdWString().c_str());
    ASSERT_NE(module, nullptr);
    using CreateFn = IZoAiChatClient* (*)();
    using DestroyFn = void (*)(IZoAiChatClient*);
    const auto create = reinterpret_cast<CreateFn>(
        reinterpret_cast<void*>(GetProcAddress(module, "CreateChatClient")));
    const auto destroy = reinterpret_cast<DestroyFn>(
        reinterpret_cast<void*>(GetProcAddress(module, "DestroyChatClient")));
    ASSERT_TRUE(create && destroy);

    ZoHostRuntime::startEventCapture();
    IZoAiChatClient* client = create();
    bool finished = false;
    // An HTTP method the module refuses: answered at once, and its acceptance still reported.
    const QJsonObject params { { QStringLiteral("use_http"), true },
        { QStringLiteral("api_path"), QStringLiteral("/v1/x") },
        { QStringLiteral("api_method"), QStringLiteral("patch") } };
    client->request("chat", "ask", params, QJsonValue(), [&](QJsonValue, bool last) {
        finished = finished || last;
        return false;
    });
    ASSERT_TRUE(waitFor([&] { return finished && !ZoHostRuntime::capturedEvents().isEmpty(); }));
    destroy(client);

    const ZoCapturedEvent event = ZoHostRuntime::capturedEvents().first();
    EXPECT_EQ(event.name, QStringLiteral("copilot_sdkreceive"));
    EXPECT_EQ(event.fields.value(QStringLiteral("module")), QStringLiteral("zoaichatclient"));
    // Outside the plug-in pool: "M" and the file's product version.
    EXPECT_EQ(event.fields.value(QStringLiteral("module_ver")),
        QStringLiteral("M") + QStringLiteral(ZOAI_WIN_MODULE_VERSION));
}

TEST_F(WindowsModule, PluginsAreFoundBesideTheHostRuntimesDll)
{
    const QString hostDir = QFileInfo(QString::fromUtf8(ZOAI_WIN_HOST_FILE)).absolutePath();
    ASSERT_NE(QDir(QCoreApplication::applicationDirPath()), QDir(hostDir))
        << "the program must not share the DLL's folder";
    const QStringList roots = ZoLibraries::pluginRoots();
    ASSERT_EQ(roots.size(), 2) << roots.join(QLatin1Char(';')).toStdString();
    EXPECT_EQ(QDir(roots.at(0)), QDir(QCoreApplication::applicationDirPath()));
    EXPECT_EQ(QDir(roots.at(1)), QDir(hostDir));

    ZoLibraries* libraries = ZoLibraries::getInstance();
    ASSERT_NE(libraries, nullptr);
    ASSERT_TRUE(libraries->loadPluginByDllName(QStringLiteral("zowintestplugin"),
        QStringLiteral("zowintestplugin"), QStringLiteral("./addons/zowintestplugin")));
    QLibrary* library = libraries->item(QStringLiteral("zowintestplugin"));
    ASSERT_NE(library, nullptr);
    EXPECT_EQ(QDir::toNativeSeparators(QFileInfo(library->fileName()).absoluteFilePath()),
        native(ZOAI_WIN_PLUGIN_FILE));
    using AnswerFn = int (*)();
    const auto answer = reinterpret_cast<AnswerFn>(library->resolve("zohost_test_plugin_answer"));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
    // A name that lies nowhere beside either root.
    EXPECT_FALSE(libraries->loadPluginByDllName(QStringLiteral("zowinmissing"),
        QStringLiteral("zowinmissing"), QStringLiteral("./addons/zowinmissing")));
}

} // namespace
