#pragma once

#include <QtCore/QJsonObject>
#include <QtCore/QString>
#include <QtCore/QStringList>

/// What zoai-chat checks before it sends anything, so that a configuration it cannot work with is
/// named at once instead of ending in a time-out.
namespace ZoCliPreflight {

/// Why the host profile cannot be used (missing, a folder, unreadable, not INI), or empty. Looks
/// at the file only: call it before anything reads the profile.
QString profileFileProblem();
/// The file the profile is read from.
QString profilePath();
/// The keys that the request's road needs and the profile lacks, each as
/// "[section] key (what it is for)": server domains, the signed-in session and the credentials
/// of the long connection, or of the HTTP road with its signing and encryption as the request's
/// parameters and the profile's switches choose them.
QStringList missingKeys(const QJsonObject& params);

} // namespace ZoCliPreflight
