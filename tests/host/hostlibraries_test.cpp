// Plug-in loading through the real path: the plug-in root, never the working directory.
#include "host/zolibraries.h"
#include "hostfixture.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QLibrary>
#include <QtCore/QTemporaryDir>
#include <unistd.h>

namespace {

using AnswerFn = int (*)();

// Whether any file below dir is mapped into this process.
bool mappedFrom(const QString& dir)
{
    // Linux lists the files mapped into the process here, which shows a library that was loaded
    // even if ZoLibraries reports a failure. If the list cannot be read, the answer is false.
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = maps.readAll();
    // The list holds resolved paths, hence the canonical form. The slash keeps /tmp/ab from
    // counting as /tmp/a. dir must exist, because a missing one gives an empty path and the slash
    // alone would match any mapped file.
    return text.contains(QFileInfo(dir).canonicalFilePath().toUtf8() + '/');
}

// Mode 0755. The trust rows add a single write bit to it.
constexpr QFileDevice::Permissions kOwnerOnlyWrite = QFileDevice::ReadOwner
    | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ReadGroup
    | QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::ExeOther;

// A copy of the test plug-in as targetDir/fileName. The folders it makes and the copy are 0755,
// whatever the umask, so that only what a test changes on purpose makes the loader refuse them.
bool plant(const QString& targetDir, const QString& fileName)
{
    // The missing folders have to be collected before mkpath creates them, as they cannot be told
    // apart later. With only root present, root/addons/alt gives root/addons and then
    // root/addons/alt. Folders that already exist keep their mode.
    QStringList made;
    for (QString dir = QDir::cleanPath(targetDir); !QFileInfo::exists(dir);
         dir = QFileInfo(dir).path())
        made.prepend(dir);
    if (!QDir().mkpath(targetDir))
        return false;
    for (const QString& dir : made)
        QFile::setPermissions(dir, kOwnerOnlyWrite);
    const QString file = targetDir + QLatin1Char('/') + fileName;
    // QFile::copy does not overwrite, so planting the same file twice fails.
    return QFile::copy(QStringLiteral(ZOHOST_TEST_PLUGIN_FILE), file)
        && QFile::setPermissions(file, kOwnerOnlyWrite);
}

// Resolves links, and gives an empty text for a path that does not exist, so call it only once the
// path is in place.
QString canonical(const QString& path)
{
    return QFileInfo(path).canonicalFilePath();
}

// Adds the ZoLibraries object under test to the clean host state, and puts back the working
// directory, which belongs to the whole process and would otherwise carry over into later tests.
class LibrariesTest : public HostTest
{
protected:
    void SetUp() override
    {
        HostTest::SetUp();
        savedCwd = QDir::currentPath();
        // Fetched after the base SetUp, which removes and reinstalls the services, so that the
        // pointer is to the instance the test works with.
        libraries = ZoLibraries::getInstance();
        ASSERT_NE(libraries, nullptr);
    }
    void TearDown() override
    {
        // A test's temporary folders are gone by now, so the current directory may no longer
        // exist. The saved path is absolute and does not depend on it.
        QDir::setCurrent(savedCwd);
        HostTest::TearDown();
    }

    QString savedCwd;
    ZoLibraries* libraries = nullptr;
};

TEST_F(LibrariesTest, LoadsFromThePluginRootAndResolvesSymbols)
{
    ASSERT_TRUE(ZoHostRuntime::setPluginRoot(QStringLiteral(ZOHOST_TEST_PLUGIN_ROOT)));
    // The first name is the key for item(), the second is the library name without prefix or
    // suffix, and the folder is relative to the plug-in root.
    ASSERT_TRUE(libraries->loadPluginByDllName(QStringLiteral("testplugin"),
        QStringLiteral("zohosttestplugin"), QStringLiteral("./addons/zohosttestplugin")));
    QLibrary* lib = libraries->item(QStringLiteral("testplugin"));
    ASSERT_NE(lib, nullptr);
    EXPECT_TRUE(lib->isLoaded());
    // Both sides are resolved, so different spellings of the same path still compare equal.
    EXPECT_EQ(QFileInfo(lib->fileName()).canonicalFilePath(),
        QFileInfo(QStringLiteral(ZOHOST_TEST_PLUGIN_FILE)).canonicalFilePath());
    auto answer = reinterpret_cast<AnswerFn>(lib->resolve("zohost_test_plugin_answer"));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
    // Loading again under the same name answers from what is loaded.
    EXPECT_TRUE(libraries->loadPluginByDllName(QStringLiteral("testplugin"),
        QStringLiteral("zohosttestplugin"), QStringLiteral("./addons/zohosttestplugin")));
    // The same pointer shows that the second call reused the entry instead of replacing it, so
    // callers may keep what item() gave them.
    EXPECT_EQ(libraries->item(QStringLiteral("testplugin")), lib);
    EXPECT_EQ(libraries->item(QStringLiteral("other")), nullptr);
}

TEST_F(LibrariesTest, ProfileRootAndTheNameWithoutLibPrefix)
{
    QTemporaryDir root;
    // The file has no lib prefix, so the loader has to try the bare name too. The root comes from
    // the profile here, as the reset left no root set by setPluginRoot.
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
    // A loadable copy with the right name and modes, so only the place where it lies can keep it
    // from being loaded.
    ASSERT_TRUE(plant(
        cwd.filePath(QStringLiteral("addons/planted")), QStringLiteral("libzohostplanted.so")));
    ASSERT_TRUE(QDir::setCurrent(cwd.path()));
    QTemporaryDir emptyRoot;
    ZoHostRuntime::startLogCapture();

    // Neither with a plug-in root of its own nor with the default roots (application and
    // library folders) does the planted copy in the working directory get loaded.
    for (const QString& root : { emptyRoot.path(), QString() }) {
        // An empty root is accepted and returns the search to the default roots.
        ASSERT_TRUE(ZoHostRuntime::setPluginRoot(root));
        EXPECT_FALSE(ZoLibraries::pluginRoots().contains(QDir::currentPath()));
        EXPECT_FALSE(libraries->loadPluginByDllName(QStringLiteral("planted"),
            QStringLiteral("zohostplanted"), QStringLiteral("./addons/planted")));
        EXPECT_EQ(libraries->item(QStringLiteral("planted")), nullptr);
    }
    EXPECT_FALSE(mappedFrom(cwd.path()));
    // The failed lookups must leave a trace in the log, so the capture starts before them.
    EXPECT_FALSE(ZoHostRuntime::capturedLogLines().isEmpty());
}

TEST_F(LibrariesTest, RefusesFoldersThatLeaveTheRootAndPathsAsNames)
{
    QTemporaryDir base;
    const QString root = base.filePath(QStringLiteral("root"));
    // The root stays empty and the library lies beside it, with modes that the loader accepts, so
    // the rows below test the path rules and not the trust rules.
    ASSERT_TRUE(QDir().mkpath(root));
    ASSERT_TRUE(
        plant(base.filePath(QStringLiteral("outside")), QStringLiteral("libzohostoutside.so")));
    ASSERT_TRUE(ZoHostRuntime::setPluginRoot(root));

    struct Case
    {
        const char* name;
        QString dllName;
        QString folder;
    };
    // Apart from the last row, each would reach the file if the parts were simply joined or
    // backslashes read as separators: root/./addons/../../outside is base/outside. The last row
    // stays inside the root and fails because nothing is there.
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
        // All rows use one key, so an entry left behind by any of them would show up in item().
        EXPECT_FALSE(libraries->loadPluginByDllName(QStringLiteral("outside"), c.dllName, c.folder))
            << c.name;
        EXPECT_EQ(libraries->item(QStringLiteral("outside")), nullptr) << c.name;
    }
    EXPECT_FALSE(mappedFrom(base.filePath(QStringLiteral("outside"))));
    // An empty result means that the folder was refused, while "./" gives the root itself without
    // a trailing slash.
    EXPECT_TRUE(ZoLibraries::resolveFolder(QStringLiteral("../outside")).isEmpty());
    EXPECT_EQ(ZoLibraries::resolveFolder(QStringLiteral("./")), QDir::cleanPath(root));
    EXPECT_FALSE(ZoHostRuntime::setPluginRoot(QStringLiteral("relative")));
}

// Plug-ins load as ssh's StrictModes would allow: nothing that another user could have put or
// changed below the root, and no link that leads out of it. Each row plants the plug-in at
// root/addons/strict/libzohoststrict.so (or makes that path a link) and spoils one thing; the
// warning names the path at fault.
struct TrustCase
{
    // Becomes part of the test name, so it must be unique and made of letters, digits and
    // underscores.
    const char* name;
    /// Spoils the layout; returns the path the warning must name (empty: the plug-in loads).
    QString (*spoil)(const QString& root, const QString& outside);
};

// Runs the LibrariesTest set-up anew for each row, so a layout spoiled by one row does not reach
// the next.
class PluginTrustTest : public LibrariesTest, public ::testing::WithParamInterface<TrustCase>
{
};

TEST_P(PluginTrustTest, RefusesWhatAnotherUserCouldHaveChanged)
{
    QTemporaryDir base;
    const QString root = base.filePath(QStringLiteral("root"));
    const QString outside = base.filePath(QStringLiteral("outside"));
    ASSERT_TRUE(
        plant(root + QStringLiteral("/addons/strict"), QStringLiteral("libzohoststrict.so")));
    // The copy outside is just as loadable and has the same modes, so a link to it can be refused
    // only for leaving the root.
    ASSERT_TRUE(plant(outside, QStringLiteral("libzohoststrict.so")));
    // Spoiling comes after both copies are planted and before the root is used. The capture starts
    // later still, so the log holds only what the load reports.
    const QString culprit = GetParam().spoil(root, outside);
    ASSERT_TRUE(ZoHostRuntime::setPluginRoot(root));
    ZoHostRuntime::startLogCapture();

    const bool loaded = libraries->loadPluginByDllName(
        QStringLiteral("strict"), QStringLiteral("zohoststrict"), QStringLiteral("addons/strict"));
    // An empty culprit marks a layout that must load. The loaded file has to resolve to a place
    // below the root, which for the inner link is root/addons/real.
    if (culprit.isEmpty()) {
        ASSERT_TRUE(loaded);
        ASSERT_NE(libraries->item(QStringLiteral("strict")), nullptr);
        EXPECT_TRUE(QFileInfo(libraries->item(QStringLiteral("strict"))->fileName())
                        .canonicalFilePath()
                        .startsWith(canonical(root) + QLatin1Char('/')));
        return;
    }
    EXPECT_FALSE(loaded);
    EXPECT_EQ(libraries->item(QStringLiteral("strict")), nullptr);
    // base covers both root and outside, so this also catches a library mapped through a link.
    EXPECT_FALSE(mappedFrom(base.path()));
    const QStringList refusals = ZoHostRuntime::capturedLogLines().filter(QStringLiteral(
        "zoaihost warning ZoLibraries::loadPluginByDllName refused untrusted library"));
    // Exactly one refusal is expected. The whole log is printed otherwise, since the reason may
    // stand in another line.
    ASSERT_EQ(refusals.size(), 1)
        << ZoHostRuntime::capturedLogLines().join(QLatin1Char('\n')).toStdString();
    // The brackets pin the full path: [root/addons] does not match a warning about
    // [root/addons/strict].
    EXPECT_TRUE(refusals.first().contains(QLatin1Char('[') + culprit + QLatin1Char(']')))
        << refusals.first().toStdString() << "\nexpected: " << culprit.toStdString();
}

// The lambdas capture nothing, so they convert to the plain function pointer in TrustCase. Each
// gets its paths as arguments and works on the folders of its own run.
INSTANTIATE_TEST_SUITE_P(Layouts, PluginTrustTest,
    ::testing::Values(TrustCase { "trusted",
                          [](const QString&, const QString&) {
                              return QString();
                          } },
        TrustCase { "world_writable_root",
            [](const QString& root, const QString&) {
                // Gives 0757 on the root, while everything below it stays as planted.
                QFile::setPermissions(root, kOwnerOnlyWrite | QFileDevice::WriteOther);
                return canonical(root);
            } },
        TrustCase { "group_writable_folder",
            [](const QString& root, const QString&) {
                // The folder above the library's own, so checking only the file and its direct
                // parent would miss it.
                const QString folder = root + QStringLiteral("/addons");
                QFile::setPermissions(folder, kOwnerOnlyWrite | QFileDevice::WriteGroup);
                return canonical(folder);
            } },
        TrustCase { "group_writable_library",
            [](const QString& root, const QString&) {
                const QString file = root + QStringLiteral("/addons/strict/libzohoststrict.so");
                QFile::setPermissions(file, kOwnerOnlyWrite | QFileDevice::WriteGroup);
                return canonical(file);
            } },
        TrustCase { "folder_link_leaving_the_root",
            [](const QString& root, const QString& outside) -> QString {
                const QString folder = root + QStringLiteral("/addons/strict");
                // The real folder has to go first, because QFile::link fails when the name is
                // already taken.
                QDir(folder).removeRecursively();
                QFile::link(outside, folder);
                // The warning must name the resolved file outside, not the link inside the root
                // that led there.
                return canonical(outside) + QStringLiteral("/libzohoststrict.so");
            } },
        TrustCase { "library_link_leaving_the_root",
            [](const QString& root, const QString& outside) -> QString {
                const QString file = root + QStringLiteral("/addons/strict/libzohoststrict.so");
                QFile::remove(file);
                // Here the folders are real and only the last step is a link, so resolving the
                // folder alone would not notice it.
                QFile::link(outside + QStringLiteral("/libzohoststrict.so"), file);
                return canonical(outside) + QStringLiteral("/libzohoststrict.so");
            } },
        TrustCase { "link_inside_the_root",
            [](const QString& root, const QString&) {
                const QString folder = root + QStringLiteral("/addons/strict");
                // The folder moves to addons/real and the old name becomes a link to it. The
                // target stays below the root, so links as such are not refused.
                QFile::rename(folder, root + QStringLiteral("/addons/real"));
                QFile::link(root + QStringLiteral("/addons/real"), folder);
                return QString();
            } }),
    [](const ::testing::TestParamInfo<TrustCase>& row) { return std::string(row.param.name); });

TEST_F(LibrariesTest, RefusesALibraryOwnedByAnotherUser)
{
    // chown to another user needs root, so other runs skip the test instead of failing it.
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can give a file to another user";
    QTemporaryDir base;
    const QString folder = base.filePath(QStringLiteral("addons/foreign"));
    ASSERT_TRUE(plant(folder, QStringLiteral("libzohostforeign.so")));
    const QString file = folder + QStringLiteral("/libzohostforeign.so");
    // Only the owner changes and the mode stays 0755, so the ownership check alone can refuse the
    // file. The uid has to differ from that of the running process, and it appears again in the
    // expected message below.
    ASSERT_EQ(::chown(QFile::encodeName(file).constData(), 65534, 65534), 0);
    ASSERT_TRUE(ZoHostRuntime::setPluginRoot(base.path()));
    ZoHostRuntime::startLogCapture();
    EXPECT_FALSE(libraries->loadPluginByDllName(QStringLiteral("foreign"),
        QStringLiteral("zohostforeign"), QStringLiteral("addons/foreign")));
    EXPECT_FALSE(mappedFrom(base.path()));
    // The message must give both the owner and the resolved path, so an unrelated refusal does not
    // pass for this one.
    EXPECT_FALSE(
        ZoHostRuntime::capturedLogLines()
            .filter(QStringLiteral("owned by another user (uid 65534): [") + canonical(file))
            .isEmpty())
        << ZoHostRuntime::capturedLogLines().join(QLatin1Char('\n')).toStdString();
}

} // namespace
