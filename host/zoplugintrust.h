#pragma once

#include "host/zoaihost_global.h"

#include <QtCore/QString>

/// Whether a plug-in file may be loaded into the process, judged the way ssh's StrictModes judges
/// a key file: code that someone else could have put or changed there must not run here.
namespace ZoPluginTrust {

/// Empty when file may be loaded from root; otherwise why not, naming the path at fault. The file
/// must be a regular file whose canonical path lies below the canonical root (no symbolic link
/// may lead out of it), and the root, every folder below it on the way to the file, and the file
/// itself must be owned by root or by the user the process runs as and be writable by nobody
/// else (no group or other write permission). Folders above the root are not judged.
ZOAIHOST_EXPORT QString refusal(const QString& root, const QString& file);

/// The canonical path of file, the one to load once refusal() found nothing.
ZOAIHOST_EXPORT QString canonicalPath(const QString& file);

} // namespace ZoPluginTrust
