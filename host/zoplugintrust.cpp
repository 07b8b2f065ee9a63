#include "host/zoplugintrust.h"

#include <QtCore/QFileInfo>
#include <QtCore/QStringList>

#if defined(Q_OS_UNIX)
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// Why path, an element of the way to a plug-in, cannot be trusted; empty when it can.
QString untrusted(const QString& path, bool mustBeFile)
{
#if defined(Q_OS_UNIX)
    struct stat info
    {
    };
    const QByteArray native = QFile::encodeName(path);
    // The canonical path holds no symbolic link, so lstat sees what stat would.
    if (::lstat(native.constData(), &info) != 0)
        return QStringLiteral("cannot be examined: [") + path + QLatin1Char(']');
    if (mustBeFile ? !S_ISREG(info.st_mode) : !S_ISDIR(info.st_mode))
        return QStringLiteral("is not a ")
            + (mustBeFile ? QStringLiteral("file") : QStringLiteral("folder"))
            + QStringLiteral(": [") + path + QLatin1Char(']');
    if (info.st_uid != 0 && info.st_uid != ::geteuid())
        return QStringLiteral("owned by another user (uid ") + QString::number(info.st_uid)
            + QStringLiteral("): [") + path + QLatin1Char(']');
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return QStringLiteral("writable by group or others (mode ")
            + QString::number(info.st_mode & 07777, 8) + QStringLiteral("): [") + path
            + QLatin1Char(']');
    return {};
#else
    Q_UNUSED(path);
    Q_UNUSED(mustBeFile);
    return {};
#endif
}

} // namespace

namespace ZoPluginTrust {

QString canonicalPath(const QString& file)
{
    return QFileInfo(file).canonicalFilePath();
}

QString refusal(const QString& root, const QString& file)
{
    const QString canonicalRoot = QFileInfo(root).canonicalFilePath();
    const QString canonicalFile = canonicalPath(file);
    if (canonicalRoot.isEmpty() || canonicalFile.isEmpty())
        return QStringLiteral("cannot be resolved: [") + file + QLatin1Char(']');
    const QString prefix = canonicalRoot.endsWith(QLatin1Char('/'))
        ? canonicalRoot
        : canonicalRoot + QLatin1Char('/');
    if (!canonicalFile.startsWith(prefix))
        return QStringLiteral("leads out of the plug-in root [") + canonicalRoot
            + QStringLiteral("]: [") + canonicalFile + QLatin1Char(']');

    // From the root down: a folder anybody may write to lets them swap what lies below it.
    QString reason = untrusted(canonicalRoot, false);
    QString path = prefix;
    const QStringList parts = canonicalFile.mid(prefix.size()).split(QLatin1Char('/'));
    for (int i = 0; reason.isEmpty() && i < parts.size(); ++i) {
        path += parts.at(i);
        const bool last = i + 1 == parts.size();
        reason = untrusted(path, last);
        path += QLatin1Char('/');
    }
    return reason;
}

} // namespace ZoPluginTrust
