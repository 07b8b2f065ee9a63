#pragma once

#include "host/zoaihost_global.h"

#include <QtCore/QHash>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QStringList>

class QLibrary;

/// The suite's plug-in loader. Lives on the application thread.
///
/// A plug-in folder is always relative ("./addons/zoaipushsdk") and is resolved against the
/// plug-in root, never against the working directory: a library planted in whatever folder the
/// suite was started from must not run inside it. The root is, in this order:
///   1. ZoHostRuntime::setPluginRoot(), when set;
///   2. the profile's [plugins] root, when it is an absolute path (a relative value is ignored);
///   3. the application's directory, then the directory of libzoaihost itself (or the folder
///      below it that the build names, ZOAI_INSTALL_PLUGIN_ROOT): the first one in which the folder
///      exists.
/// Absolute folders and folders that climb out of the root ("..") are refused, and so is a library
/// that ssh's StrictModes would not trust (ZoPluginTrust): one reached through a link leading out
/// of the root, or one that anybody but root or this user owns or may write, it or any folder
/// from the root down to it.
class ZOAIHOST_EXPORT ZoLibraries : public QObject
{
    Q_OBJECT
public:
    explicit ZoLibraries(QObject* parent = nullptr);
    ~ZoLibraries() override;

    /// The installed service (ZoHostRuntime); null when there is none.
    static ZoLibraries* getInstance();

    /// Loads the plug-in dllName from folder and keeps it as name. On Linux the file is
    /// "lib<dllName>.so" (or "<dllName>.so"), on Windows "<dllName>.dll", on macOS
    /// "lib<dllName>.dylib". True when loaded now or before under that name.
    bool loadPluginByDllName(const QString& name, const QString& dllName, const QString& folder);
    /// The library loaded as name; null when none. Owned by this object; deleting it never
    /// unloads the code (plug-ins may hand out objects that outlive it).
    QLibrary* item(const QString& name) const;

    /// The absolute folder that folder resolves to, or empty when it is refused or not found;
    /// the root it was found under goes to foundRoot.
    static QString resolveFolder(const QString& folder, QString* foundRoot = nullptr);
    /// The candidate roots, in the order they are tried.
    static QStringList pluginRoots();

private:
    QHash<QString, QLibrary*> items;
};
