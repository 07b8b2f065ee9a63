/*
 * Formats log lines and usage events and appends them to files on the calling thread. A log line
 * passes the level filter, is escaped, then goes to a file that stays open between calls, to
 * stderr, or to both. An event becomes one compact JSON object per line in a separate file. Each
 * file has its own mutex, so concurrent callers do not interleave their writes.
 */
#include "legacysinks.h"

#include "host/zohostprofile.h"

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <cstdio>
#include <memory>
#include <mutex>

namespace {

struct FileSink
{
    std::mutex mutex;
    QString path;
    std::unique_ptr<QFile> file;
};

FileSink& fileSink()
{
    // Allocated once and never deleted, so a line logged by a static object's destructor at exit
    // still finds a live mutex.
    static FileSink* sink = new FileSink;
    return *sink;
}

std::mutex& captureMutex()
{
    static std::mutex* m = new std::mutex;
    return *m;
}

// Keeps one record per line: a CR LF pair inside a message becomes the four visible characters
// \r\n.
QString sinkForm(QString line)
{
    line.replace(QLatin1Char('\r'), QLatin1String("\\r"));
    line.replace(QLatin1Char('\n'), QLatin1String("\\n"));
    return line;
}

void writeToFile(const QString& path, const QByteArray& bytes)
{
    FileSink& sink = fileSink();
    std::unique_lock<std::mutex> lock(sink.mutex);
    // Reopens only when the path changes or no file is open. After a failed open, file stays null:
    // this line is dropped and the next call tries again.
    if (!sink.file || sink.path != path) {
        sink.file.reset();
        sink.path = path;
        QDir().mkpath(QFileInfo(path).absolutePath());
        auto file = std::make_unique<QFile>(path);
        if (!file->open(QIODevice::WriteOnly | QIODevice::Append))
            return;
        sink.file = std::move(file);
    }
    sink.file->write(bytes);
    sink.file->flush();
}

} // namespace

namespace LegacySinks {

void writeInfo(const QString& category, const QString& message)
{
    const QString line = category + QLatin1String(" info ") + message;
    {
        // The capture buffer's lock was taken for every line, capture on or off.
        std::lock_guard<std::mutex> lock(captureMutex());
    }
    const ZoHostProfile& profile = ZoHostProfile::instance();
    // Trimmed and lower-cased, so " Off " silences the line just as "off" does.
    const QString filter
        = profile.text(QStringLiteral("log/level"), QStringLiteral("info")).trimmed().toLower();
    if (filter == QLatin1String("off") || filter == QLatin1String("none"))
        return;
    if (filter == QLatin1String("warning"))
        return;
    const QString path = profile.filePath(QStringLiteral("log/file"));
    // With no log file, stderr is the default; with one, the setting must ask for it.
    const bool toStderr = profile.flag(QStringLiteral("log/stderr"), path.isEmpty());
    const QByteArray bytes = sinkForm(line).toUtf8() + '\n';
    if (!path.isEmpty())
        writeToFile(path, bytes);
    if (toStderr) {
        std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stderr);
        std::fflush(stderr);
    }
}

void postEvent(const QString& name, const QMap<QString, QString>& fields, int probability)
{
    {
        std::lock_guard<std::mutex> lock(captureMutex());
    }
    const QString path = ZoHostProfile::instance().filePath(QStringLiteral("telemetry/file"));
    if (path.isEmpty())
        return;
    QJsonObject fieldObject;
    for (auto it = fields.constBegin(); it != fields.constEnd(); ++it)
        fieldObject.insert(it.key(), it.value());
    QJsonObject line;
    line.insert(QStringLiteral("name"), name);
    line.insert(QStringLiteral("fields"), fieldObject);
    // Only recorded in the line; it does not decide whether the event is written.
    line.insert(QStringLiteral("probability"), probability);
    line.insert(
        QStringLiteral("time"), QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs));
    const QByteArray bytes = QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n';
    static std::mutex* sinkMutex = new std::mutex;
    std::lock_guard<std::mutex> lock(*sinkMutex);
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Append))
        file.write(bytes);
}

} // namespace LegacySinks
