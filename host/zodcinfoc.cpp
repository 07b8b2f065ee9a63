#include "host/zodcinfoc.h"

#include "host/zohostcapture.h"
#include "host/zohostprofile.h"
#include "host/zosinkwriter.h"

#include <QtCore/QDateTime>
#include <QtCore/QFile>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <mutex>

namespace {

// The sink follows the profile: read again only when the profile has changed.
struct SinkTarget
{
    std::mutex mutex;
    quint64 generation = ~quint64(0);
    ZoSinkWriter::Target target;
};

ZoSinkWriter::Target sinkTarget()
{
    static SinkTarget* sink = new SinkTarget; // never destroyed: events may come during exit
    const ZoHostProfile& profile = ZoHostProfile::instance();
    std::lock_guard<std::mutex> lock(sink->mutex);
    const quint64 generation = profile.generation();
    if (generation != sink->generation) {
        sink->target.path
            = QFile::encodeName(profile.filePath(QStringLiteral("telemetry/file"))).toStdString();
        sink->generation = generation;
    }
    return sink->target;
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

    const ZoSinkWriter::Target target = sinkTarget();
    if (target.path.empty())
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
    ZoSinkWriter::instance().append(
        target, bytes.constData(), static_cast<std::size_t>(bytes.size()), false);
}

void ZoDcInfoC::flush()
{
    ZoSinkWriter::instance().flush();
}
