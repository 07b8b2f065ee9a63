#include "host/zolibraries.h"

#include "host/zohostprofile.h"
#include "host/zohostruntime.h"
#include "host/zoplatform.h"
#include "host/zoplugintrust.h"
#include "host/zoxlogger.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QLibrary>

namespace {

const QString kCategory = QStringLiteral("zoaihost");

// The folder below the root, or empty (with ok false) when it is absolute or leaves the root.
QString relativeFolder(const QString& folder, bool* ok)
{
    QString f = folder.trimmed();
    // Comes before the checks so that backslash forms are judged like slash forms on every
    // platform.
    f.replace(QLatin1Char('\\'), QLatin1Char('/'));
    *ok = false;
    // The colon test also catches drive forms such as "C:x", which are not absolute paths to QDir.
    if (f.startsWith(QLatin1Char('/')) || QDir::isAbsolutePath(f)
        || (f.size() >= 2 && f.at(1) == QLatin1Char(':')))
        return {};
    // cleanPath folds inner "..", so a climb can only show at the front: "a/../b" becomes "b" and
    // passes, while "a/../../b" becomes "../b" and is refused.
    const QString clean = QDir::cleanPath(f.isEmpty() ? QStringLiteral(".") : f);
    if (clean == QLatin1String("..") || clean.startsWith(QLatin1String("../")))
        return {};
    *ok = true;
    // An empty result with ok true means the root itself.
    return clean == QLatin1String(".") ? QString() : clean;
}

// The name is pasted into a path after the folder was checked; a separator in it would lead past
// that check.
bool plainName(const QString& dllName)
{
    return !dllName.isEmpty() && !dllName.contains(QLatin1Char('/'))
        && !dllName.contains(QLatin1Char('\\')) && dllName != QLatin1String(".")
        && dllName != QLatin1String("..") && !dllName.contains(QChar(0));
}

// In order of preference: the loader takes the first one that exists as a file.
QStringList fileNames(const QString& dllName)
{
#if defined(_WIN32)
    return { dllName + QLatin1String(".dll") };
#elif defined(__APPLE__)
    return { QLatin1String("lib") + dllName + QLatin1String(".dylib"),
        dllName + QLatin1String(".dylib") };
#else
    return { QLatin1String("lib") + dllName + QLatin1String(".so"),
        dllName + QLatin1String(".so") };
#endif
}

} // namespace

ZoLibraries::ZoLibraries(QObject* parent)
    : QObject(parent)
{ }

ZoLibraries::~ZoLibraries() = default; // QLibrary children go with it, their code stays loaded

ZoLibraries* ZoLibraries::getInstance()
{
    return ZoHostRuntime::libraries();
}

QStringList ZoLibraries::pluginRoots()
{
    const QString explicitRoot = ZoHostRuntime::pluginRoot();
    if (!explicitRoot.isEmpty())
        return { QDir::cleanPath(explicitRoot) };
    const QString configured
        = ZoHostProfile::instance().text(QStringLiteral("plugins/root")).trimmed();
    if (!configured.isEmpty() && QDir::isAbsolutePath(configured))
        return { QDir::cleanPath(configured) };
    QStringList roots;
    if (QCoreApplication::instance())
        roots.append(QCoreApplication::applicationDirPath());
    const QString self = ZoPlatform::modulePathForAddress(
        reinterpret_cast<const void*>(&ZoLibraries::pluginRoots));
    if (!self.isEmpty()) {
        QString dir = QFileInfo(QDir::fromNativeSeparators(self)).absolutePath();
        // The plug-in root that the build chose below the library's folder
        // (ZOAI_INSTALL_PLUGIN_ROOT).
        const QLatin1String below(ZOAIHOST_PLUGIN_ROOT);
        if (!below.isEmpty())
            dir += QLatin1Char('/') + below;
        if (!roots.contains(dir))
            roots.append(dir);
    }
    return roots;
}

QString ZoLibraries::resolveFolder(const QString& folder, QString* foundRoot)
{
    bool ok = false;
    const QString rel = relativeFolder(folder, &ok);
    if (!ok)
        return {};
    const QStringList roots = pluginRoots();
    // The first root that has the folder wins, even if the wanted library exists only under a
    // later one.
    for (const QString& root : roots) {
        if (root.isEmpty() || !QDir::isAbsolutePath(root))
            continue;
        const QString dir = rel.isEmpty() ? root : root + QLatin1Char('/') + rel;
        if (QFileInfo(dir).isDir()) {
            if (foundRoot)
                *foundRoot = root;
            return QDir::cleanPath(dir);
        }
    }
    return {};
}

bool ZoLibraries::loadPluginByDllName(
    const QString& name, const QString& dllName, const QString& folder)
{
    if (name.isEmpty())
        return false;
    // A name that is already loaded succeeds at once, whatever dllName and folder say this time.
    if (QLibrary* known = items.value(name)) {
        if (known->isLoaded())
            return true;
    }
    if (!plainName(dllName)) {
        ZoxLogger::writeWarning(kCategory,
            QStringLiteral("ZoLibraries::loadPluginByDllName refused library name: [") + dllName
                + QLatin1Char(']'));
        return false;
    }
    bool ok = false;
    // Run only for ok: resolveFolder() returns empty text for refused and missing folders alike,
    // and the log should tell them apart.
    relativeFolder(folder, &ok);
    if (!ok) {
        ZoxLogger::writeWarning(kCategory,
            QStringLiteral("ZoLibraries::loadPluginByDllName refused folder: [") + folder
                + QStringLiteral("] (must stay below the plug-in root)"));
        return false;
    }
    QString root;
    const QString dir = resolveFolder(folder, &root);
    if (dir.isEmpty()) {
        ZoxLogger::writeWarning(kCategory,
            QStringLiteral("ZoLibraries::loadPluginByDllName folder not found: [") + folder
                + QStringLiteral("] roots: [") + pluginRoots().join(QStringLiteral(", "))
                + QLatin1Char(']'));
        return false;
    }
    QString file;
    const QStringList candidates = fileNames(dllName);
    for (const QString& candidate : candidates) {
        const QFileInfo info(dir + QLatin1Char('/') + candidate);
        if (info.isFile()) {
            file = info.absoluteFilePath();
            break;
        }
    }
    if (file.isEmpty()) {
        ZoxLogger::writeWarning(kCategory,
            QStringLiteral("ZoLibraries::loadPluginByDllName no library: [") + dllName
                + QStringLiteral("] in: [") + dir + QLatin1Char(']'));
        return false;
    }
    // The root the folder was found under: the file must not lead out of it, and nobody but root
    // or this user may have been able to put it there.
    const QString refusal = ZoPluginTrust::refusal(root, file);
    if (!refusal.isEmpty()) {
        ZoxLogger::writeWarning(kCategory,
            QStringLiteral("ZoLibraries::loadPluginByDllName refused untrusted library: [") + file
                + QStringLiteral("] ") + refusal);
        return false;
    }
    // Loaded by the path that was judged, not through links that could be changed meanwhile.
    auto* library = new QLibrary(ZoPluginTrust::canonicalPath(file), this);
    if (!library->load()) {
        ZoxLogger::writeWarning(kCategory,
            QStringLiteral("ZoLibraries::loadPluginByDllName load failed: [") + file
                + QStringLiteral("] error: [") + library->errorString() + QLatin1Char(']'));
        // Without this the failed object would stay a child of this loader until the loader is
        // destroyed.
        delete library;
        return false;
    }
    // An entry still present here is not loaded, since a loaded one returned early. For a new name
    // take() gives null, which delete accepts.
    delete items.take(name);
    items.insert(name, library);
    ZoxLogger::writeInfo(kCategory,
        QStringLiteral("ZoLibraries::loadPluginByDllName loaded: [") + file + QLatin1Char(']'));
    return true;
}

QLibrary* ZoLibraries::item(const QString& name) const
{
    return items.value(name);
}
