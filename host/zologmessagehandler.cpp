/*
 * Routes Qt messages by category name: the host's own go to write(), others to the handler that
 * install() replaced. write() brings the settings up to date, picks the destinations that take the
 * message, formats the line once and hands it to the sink writer.
 */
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
    if (ZoLogCategories::forName(context.category) == ZoLogCategories::Count) {
        if (const QtMessageHandler previous = previousHandler.load(std::memory_order_acquire))
            previous(type, context, text);
        return;
    }
    ZoLogMessageHandler::write(type, context.category, text);
}

} // namespace

namespace ZoLogMessageHandler {

void write(QtMsgType type, const char* category, const QString& text)
{
    const ZoLogCategories::Subsystem subsystem = ZoLogCategories::forName(category);
    if (subsystem == ZoLogCategories::Count)
        return;
    ZoLogConfig::refresh();
    const std::shared_ptr<const ZoLogConfig::Snapshot> snapshot = ZoLogConfig::current();
    const ZoLogSettings& settings = snapshot->settings;
    // Each destination is tested on its own, since the category switch follows the less severe of
    // the two levels. With the file at Warning, stderr at Info and no Qt rules, an info line goes
    // to stderr alone.
    const bool toFile = !snapshot->fileOnly.path.empty()
        && ZoLogCategories::allows(subsystem, type, settings.level);
    const bool toStderr = settings.toStderr
        && ZoLogCategories::allows(subsystem, type, settings.effectiveStderrLevel());
    if (!toFile && !toStderr)
        return;
    const ZoSinkWriter::Target& target
        = toFile ? (toStderr ? snapshot->both : snapshot->fileOnly) : snapshot->stderrOnly;
    const ZoLogLine::Line line(type, category, text);
    const bool urgent = type != QtDebugMsg && type != QtInfoMsg;
    ZoSinkWriter::instance().append(target, line.data(), line.size(), urgent);
    // The process may be about to end badly: such lines must not wait for the writer.
    if (type == QtCriticalMsg || type == QtFatalMsg)
        ZoSinkWriter::instance().flush();
}

void install()
{
    const QtMessageHandler previous = qInstallMessageHandler(&handle);
    // A repeated install() gets handle back from Qt; stored here, it would call itself without end
    // on a message of a foreign category.
    previousHandler.store(previous == &handle ? nullptr : previous, std::memory_order_release);
}

} // namespace ZoLogMessageHandler
