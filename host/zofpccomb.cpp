/*
 * Builds a configuration entry from the profile, taking the text from the key itself or from a
 * file named beside it. Both getData() forms only make the key; entry() does the reading and
 * creates a new object for each call.
 */
#include "host/zofpccomb.h"

#include "host/zohostprofile.h"
#include "host/zohostruntime.h"

#include <QtCore/QFile>

namespace {
constexpr qint64 kMaxEntryFileBytes = qint64 { 4 } * 1024 * 1024;
}

ZoFpccomb::ZoFpccomb() = default;
ZoFpccomb::~ZoFpccomb() = default;

ZoFpccomb* ZoFpccomb::getInstance()
{
    return ZoHostRuntime::fpccomb();
}

QSharedPointer<ZoFpccombData> ZoFpccomb::getData(int module) const
{
    return entry(QString::number(module));
}

QSharedPointer<ZoFpccombData> ZoFpccomb::getData(int group, int module) const
{
    // Group 3 with module 7 gives "3.7", looked up as "cloud/3.7".
    return entry(QString::number(group) + QLatin1Char('.') + QString::number(module));
}

QSharedPointer<ZoFpccombData> ZoFpccomb::entry(const QString& key)
{
    const ZoHostProfile& profile = ZoHostProfile::instance();
    const QString valueKey = QLatin1String("cloud/") + key;
    QString text;
    // A key that is present wins even with an empty value; the file is then not consulted.
    if (profile.contains(valueKey)) {
        text = profile.text(valueKey);
    } else {
        const QString file = profile.filePath(valueKey + QLatin1String("_file"));
        if (file.isEmpty())
            return {};
        QFile f(file);
        // The size is checked before reading, so an oversized file is not loaded into memory.
        if (!f.open(QIODevice::ReadOnly) || f.size() > kMaxEntryFileBytes)
            return {};
        text = QString::fromUtf8(f.readAll());
    }
    auto data = QSharedPointer<ZoFpccombData>::create();
    if (!text.trimmed().isEmpty())
        data->children.append(QSharedPointer<ZoFpccombItem>::create(text.trimmed()));
    return data;
}
