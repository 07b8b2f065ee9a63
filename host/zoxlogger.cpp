#include "host/zoxlogger.h"

#include "host/zohostcapture.h"
#include "host/zohostprofile.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <cstdio>
#include <memory>
#include <mutex>

namespace {

enum class Level { Debug, Info, Warning };

struct FileSink
{
    std::mutex mutex;
    QString path;
    std::unique_ptr<QFile> file;
};

FileSink& fileSink()
{
    static FileSink* sink
        = new FileSink; // never destroyed: objects log in their destructors at exit
    return *sink;
}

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
    if (!sink.file || sink.path != path) {
        sink.file.reset();
        sink.path = path;
        QDir().mkpath(QFileInfo(path).absolutePath());
        auto file = std::make_unique<QFile>(path);
        if (!file->open(QIODevice::WriteOnly | QIODevice::Append)) {
            std::fprintf(
                stderr, "zoaihost warning cannot open log file %s\n", qUtf8Printable(path));
            return;
        }
        sink.file = std::move(file);
    }
    sink.file->write(bytes);
    sink.file->flush();
}

QString levelFilter()
{
    return ZoHostProfile::instance()
        .text(QStringLiteral("log/level"), QStringLiteral("info"))
        .trimmed()
        .toLower();
}

QLatin1String levelName(Level level)
{
    switch (level) {
    case Level::Debug:
        return QLatin1String(" debug ");
    case Level::Info:
        return QLatin1String(" info ");
    case Level::Warning:
        break;
    }
    return QLatin1String(" warning ");
}

void write(const QString& category, Level level, const QString& message)
{
    if (level == Level::Debug && !ZoxLogger::isDebugEnabled())
        return;
    const QString line = category + levelName(level) + message;
    ZoHostCapture::addLogLine(line);

    const ZoHostProfile& profile = ZoHostProfile::instance();
    const QString filter = levelFilter();
    if (filter == QLatin1String("off") || filter == QLatin1String("none"))
        return;
    if (filter == QLatin1String("warning") && level != Level::Warning)
        return;

    const QString path = profile.filePath(QStringLiteral("log/file"));
    const bool toStderr = profile.flag(QStringLiteral("log/stderr"), path.isEmpty());
    const QByteArray bytes = sinkForm(line).toUtf8() + '\n';
    if (!path.isEmpty())
        writeToFile(path, bytes);
    if (toStderr) {
        std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stderr);
        std::fflush(stderr);
    }
}

} // namespace

void ZoxLogger::writeDebug(const QString& category, const QString& message)
{
    write(category, Level::Debug, message);
}

bool ZoxLogger::isDebugEnabled()
{
    return levelFilter() == QLatin1String("debug");
}

void ZoxLogger::writeInfo(const QString& category, const QString& message)
{
    write(category, Level::Info, message);
}

void ZoxLogger::writeWarning(const QString& category, const QString& message)
{
    write(category, Level::Warning, message);
}
