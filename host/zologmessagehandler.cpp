#include "host/zologmessagehandler.h"

#include "host/zologcategories.h"
#include "host/zologconfig.h"
#include "host/zologline.h"
#include "host/zosinkwriter.h"

#include <QtCore/QtGlobal>
#include <atomic>

namespace {

std::atomic<QtMessageHandler> previousHandler { nullptr };

void handle(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    const ZoLogCategories::Subsystem subsystem = ZoLogCategories::forName(context.category);
    if (subsystem == ZoLogCategories::Count) {
        if (const QtMessageHandler previous = previousHandler.load(std::memory_order_acquire))
            previous(type, context, text);
        return;
    }
    ZoLogConfig::refresh();
    const std::shared_ptr<const ZoLogConfig::Snapshot> snapshot = ZoLogConfig::current();
    const ZoLogSettings& settings = snapshot->settings;
    const bool toFile = !snapshot->fileOnly.path.empty()
        && ZoLogCategories::allows(subsystem, type, settings.level);
    const bool toStderr = settings.toStderr
        && ZoLogCategories::allows(subsystem, type, settings.effectiveStderrLevel());
    if (!toFile && !toStderr)
        return;
    const ZoSinkWriter::Target& target
        = toFile ? (toStderr ? snapshot->both : snapshot->fileOnly) : snapshot->stderrOnly;
    const std::string line = ZoLogLine::format(type, context.category, text);
    const bool urgent = type != QtDebugMsg && type != QtInfoMsg;
    ZoSinkWriter::instance().append(target, line.data(), line.size(), urgent);
    // The process may be about to end badly: such lines must not wait for the writer.
    if (type == QtCriticalMsg || type == QtFatalMsg)
        ZoSinkWriter::instance().flush();
}

} // namespace

namespace ZoLogMessageHandler {

void install()
{
    const QtMessageHandler previous = qInstallMessageHandler(&handle);
    previousHandler.store(previous == &handle ? nullptr : previous, std::memory_order_release);
}

} // namespace ZoLogMessageHandler
