// Plug-in loading through the real path: the plug-in root, never the working directory.
#include "host/zolibraries.h"
#include "hostfixture.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QLibrary>
#include <QtCore/QTemporaryDir>

namespace {

using AnswerFn = int (*)();

// Whether any file below dir is mapped into this process.
bool mappedFrom(const QString& dir)
{
    // A map that cannot be opened counts as nothing mapped. The kernel's list also shows a library
    // that was mapped without ZoLibraries keeping an item for it.
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = maps.readAll();
    // The kernel lists resolved paths, so dir is made canonical first. The closing slash keeps
    // /tmp/a from matching /tmp/ab/x.so. The folder must still exist: a missing one has an empty
    // canonical path, and the bare slash left over would match almost any map.
    return text.contains(QFileInfo(dir).canonicalFilePath().toUtf8() + '/');
}

// Copies the real test plug-in under another name, so the copy would load if the loader ever
// reached it. QFile::copy does not overwrite, so an existing target makes this return false.
bool plant(const QString& targetDir, const QString& fileName)
{
    return QDir().mkpath(targetDir)
        && QFile::copy(
            QStringLiteral(ZOHOST_TEST_PLUGIN_FILE), targetDir + QLatin1Char('/') + fileName);
}

// The working directory belongs to the whole process, so the fixture saves it before each test and
// puts it back afterwards.
class LibrariesTest : public HostTest
{
protected:
    void SetUp() override
    {
        HostTest::SetUp();
        savedCwd = QDir::currentPath();
        libraries = ZoLibraries::getInstance();
        // A fatal failure in SetUp skips the test body, so the tests can use the pointer without
        // checking it again.
        ASSERT_NE(libraries, nullptr);
    }
    void TearDown() override
    {
        // The test's own temporary folders are already deleted here, so the process may still be
        // sitting in one that no longer exists.
        QDir::setCurrent(savedCwd);
        HostTest::TearDown();
    }

    QString savedCwd;
    ZoLibraries* libraries = nullptr;
};

TEST_F(LibrariesTest, LoadsFromThePluginRootAndResolvesSymbols)
{
    ASSERT_TRUE(ZoHostRuntime::setPluginRoot(QStringLiteral(ZOHOST_TEST_PLUGIN_ROOT)));
    // The first argument is the key that item() looks up later, the second the file name without
    // prefix and suffix, the third a folder taken relative to the plug-in root.
    ASSERT_TRUE(libraries->loadPluginByDllName(QStringLiteral("testplugin"),
        QStringLiteral("zohosttestplugin"), QStringLiteral("./addons/zohosttestplugin")));
    QLibrary* lib = libraries->item(QStringLiteral("testplugin"));
    ASSERT_NE(lib, nullptr);
    EXPECT_TRUE(lib->isLoaded());
    // Both sides are made canonical, so a "./" or a symbolic link on the way does not make the
    // same file look different.
    EXPECT_EQ(QFileInfo(lib->fileName()).canonicalFilePath(),
        QFileInfo(QStringLiteral(ZOHOST_TEST_PLUGIN_FILE)).canonicalFilePath());
    // resolve() returns an untyped function pointer, so AnswerFn must match the exported
    // function's real signature.
    auto answer = reinterpret_cast<AnswerFn>(lib->resolve("zohost_test_plugin_answer"));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
    // Loading again under the same name answers from what is loaded.
    EXPECT_TRUE(libraries->loadPluginByDllName(QStringLiteral("testplugin"),
        QStringLiteral("zohosttestplugin"), QStringLiteral("./addons/zohosttestplugin")));
    // The same pointer shows that the second load did not replace the QLibrary that callers may
    // already hold.
    EXPECT_EQ(libraries->item(QStringLiteral("testplugin")), lib);
    EXPECT_EQ(libraries->item(QStringLiteral("other")), nullptr);
}

TEST_F(LibrariesTest, ProfileRootAndTheNameWithoutLibPrefix)
{
    QTemporaryDir root;
    // The file is zohostalt.so, not libzohostalt.so, so the load succeeds only if the bare name is
    // tried too.
    ASSERT_TRUE(plant(root.filePath(QStringLiteral("addons/alt")), QStringLiteral("zohostalt.so")));
    ZoHostProfile::instance().setValue(QStringLiteral("plugins/root"), root.path());
    ASSERT_TRUE(libraries->loadPluginByDllName(
        QStringLiteral("alt"), QStringLiteral("zohostalt"), QStringLiteral("addons/alt")));
    ASSERT_NE(libraries->item(QStringLiteral("alt")), nullptr);
    auto answer = reinterpret_cast<AnswerFn>(
        libraries->item(QStringLiteral("alt"))->resolve("zohost_test_plugin_answer"));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);

    // A relative profile root would depend on the working directory: it is ignored.
    ZoHostProfile::instance().setValue(
        QStringLiteral("plugins/root"), QStringLiteral("relative/root"));
    EXPECT_FALSE(ZoLibraries::pluginRoots().contains(QStringLiteral("relative/root")));
}

TEST_F(LibrariesTest, NeverLoadsFromTheWorkingDirectory)
{
    QTemporaryDir cwd;
    ASSERT_TRUE(plant(
        cwd.filePath(QStringLiteral("addons/planted")), QStringLiteral("libzohostplanted.so")));
    ASSERT_TRUE(QDir::setCurrent(cwd.path()));
    QTemporaryDir emptyRoot;
    ZoHostRuntime::startLogCapture();

    // Neither with a plug-in root of its own nor with the default roots (application and
    // library folders) does the planted copy in the working directory get loaded.
    for (const QString& root : { emptyRoot.path(), QString() }) {
        // An empty root is accepted and selects the default roots, while a relative one is
        // refused.
        ASSERT_TRUE(ZoHostRuntime::setPluginRoot(root));
        EXPECT_FALSE(ZoLibraries::pluginRoots().contains(QDir::currentPath()));
        EXPECT_FALSE(libraries->loadPluginByDllName(QStringLiteral("planted"),
            QStringLiteral("zohostplanted"), QStringLiteral("./addons/planted")));
        EXPECT_EQ(libraries->item(QStringLiteral("planted")), nullptr);
    }
    // This also catches a copy that was mapped and then reported as a failed load, which item()
    // alone would not show.
    EXPECT_FALSE(mappedFrom(cwd.path()));
    EXPECT_FALSE(ZoHostRuntime::capturedLogLines().isEmpty());
}

TEST_F(LibrariesTest, RefusesFoldersThatLeaveTheRootAndPathsAsNames)
{
    QTemporaryDir base;
    const QString root = base.filePath(QStringLiteral("root"));
    ASSERT_TRUE(QDir().mkpath(root));
    // The library lies beside the root, at base/outside, so a folder that climbs out would find a
    // real file and the load would succeed.
    ASSERT_TRUE(
        plant(base.filePath(QStringLiteral("outside")), QStringLiteral("libzohostoutside.so")));
    ASSERT_TRUE(ZoHostRuntime::setPluginRoot(root));

    struct Case
    {
        const char* name;
        QString dllName;
        QString folder;
    };
    // With the root at base/root, "./addons/../../outside" cleans to "../outside" and so lands in
    // base/outside. The last row stays inside the root and fails only because no such file exists.
    const Case cases[] = {
        { "absolute folder", QStringLiteral("zohostoutside"),
            base.filePath(QStringLiteral("outside")) },
        { "parent folder", QStringLiteral("zohostoutside"), QStringLiteral("../outside") },
        { "climbing folder", QStringLiteral("zohostoutside"),
            QStringLiteral("./addons/../../outside") },
        { "backslash climb", QStringLiteral("zohostoutside"), QStringLiteral("..\\outside") },
        { "path as name", QStringLiteral("../outside/zohostoutside"), QStringLiteral(".") },
        { "missing library", QStringLiteral("zohostnothing"), QStringLiteral(".") },
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(libraries->loadPluginByDllName(QStringLiteral("outside"), c.dllName, c.folder))
            << c.name;
        EXPECT_EQ(libraries->item(QStringLiteral("outside")), nullptr) << c.name;
    }
    EXPECT_FALSE(mappedFrom(base.filePath(QStringLiteral("outside"))));
    // A refused folder resolves to an empty string, while "./" is the root itself, cleaned and
    // without a trailing slash.
    EXPECT_TRUE(ZoLibraries::resolveFolder(QStringLiteral("../outside")).isEmpty());
    EXPECT_EQ(ZoLibraries::resolveFolder(QStringLiteral("./")), QDir::cleanPath(root));
    EXPECT_FALSE(ZoHostRuntime::setPluginRoot(QStringLiteral("relative")));
}

} // namespace
