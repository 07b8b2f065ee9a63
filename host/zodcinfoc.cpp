#include "host/zodcinfoc.h"

#include "host/zohostcapture.h"
#include "host/zohostprofile.h"

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <mutex>

namespace {
std::mutex& sinkMutex()
{
    static std::mutex* m = new std::mutex; // never destroyed: events may come during exit
    return *m;
}
} // namespace

ZoDcInfoC::ZoDcInfoC(QObject* parent)
    : QObject(parent)
{ }

ZoDcInfoC::~ZoDcInfoC() = default;

void ZoDcInfoC::postGeneralEvent(
    const QString& name, const QHash<QString, QString>& fields, int, int, int probability, bool)
{
    QMap<QString, QString> ordered;
    for (auto it = fields.constBegin(); it != fields.constEnd(); ++it)
        ordered.insert(it.key(), it.value());
    record(name, ordered, probability, true);
}

void ZoDcInfoC::postGeneralEvent(
    const QString& name, const QMap<QString, QString>& fields, int, int, int probability)
{
    record(name, fields, probability, false);
}

void ZoDcInfoC::record(
    const QString& name, const QMap<QString, QString>& fields, int probability, bool hashForm)
{
    ZoHostCapture::addEvent(ZoCapturedEvent { name, fields, probability, hashForm });

    const QString path = ZoHostProfile::instance().filePath(QStringLiteral("telemetry/file"));
    if (path.isEmpty())
        return;
    QJsonObject fieldObject;
    for (auto it = fields.constBegin(); it != fields.constEnd(); ++it)
        fieldObject.insert(it.key(), it.value());
    QJsonObject line;
    line.insert(QStringLiteral("name"), name);
    line.insert(QStringLiteral("fields"), fieldObject);
    line.insert(QStringLiteral("probability"), probability);
    line.insert(
        QStringLiteral("time"), QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs));
    const QByteArray bytes = QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n';

    std::lock_guard<std::mutex> lock(sinkMutex());
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Append))
        file.write(bytes);
}
