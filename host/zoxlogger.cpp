/*
 * Turns each logging call into one line, routed through a Qt logging category. The three public
 * write calls differ only in level and share one path: refresh the configuration, pick the
 * category, offer the line to the capture, then emit it if the category is enabled.
 */
#include "host/zoxlogger.h"

#include "host/zohostcapture.h"
#include "host/zologcategories.h"
#include "host/zologconfig.h"
#include "host/zologmessagehandler.h"
#include "host/zosinkwriter.h"

#include <QtCore/QtGlobal>

namespace {

QLatin1String captureWord(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return QLatin1String(" debug ");
    case QtInfoMsg:
        return QLatin1String(" info ");
    default:
        break;
    }
    return QLatin1String(" warning ");
}

void write(const QString& category, QtMsgType type, const QString& message)
{
    ZoLogConfig::refresh();
    const bool capture = ZoHostCapture::logCaptureOn();
    // With capture off and no category taking this level, the line ends here, before the category
    // lookup and any string building.
    if (!capture && !ZoLogCategories::anyEnabled(type))
        return;
    const QLoggingCategory& qtCategory
        = ZoLogCategories::category(ZoLogCategories::forLine(category, message));
    const bool on = qtCategory.isEnabled(type);
    // Capture ignores a disabled level except for debug: with info off, "pelwork" and "x" are
    // still captured as "pelwork info x", then dropped below.
    if (capture && (on || type != QtDebugMsg))
        ZoHostCapture::addLogLine(category + captureWord(type) + message);
    if (!on)
        return;
    // Late in process exit Qt's message output may no longer be usable, so the handler is called
    // directly with the same text.
    if (ZoSinkWriter::instance().stopped()) {
        ZoLogMessageHandler::write(
            type, qtCategory.categoryName(), category + QLatin1Char(' ') + message);
        return;
    }
    // Straight to Qt's message output, as QDebug would hand it over, without QDebug's text stream:
    // the text is the same, and Qt's rules and any message handler see the line as before.
    const QMessageLogContext context(nullptr, 0, nullptr, qtCategory.categoryName());
    qt_message_output(type, context, category + QLatin1Char(' ') + message);
}

} // namespace

void ZoxLogger::writeDebug(const QString& category, const QString& message)
{
    write(category, QtDebugMsg, message);
}

void ZoxLogger::writeInfo(const QString& category, const QString& message)
{
    write(category, QtInfoMsg, message);
}

void ZoxLogger::writeWarning(const QString& category, const QString& message)
{
    write(category, QtWarningMsg, message);
}

bool ZoxLogger::isDebugEnabled()
{
    ZoLogConfig::refresh();
    return ZoLogCategories::anyEnabled(QtDebugMsg);
}

bool ZoxLogger::isInfoEnabled()
{
    ZoLogConfig::refresh();
    // Capture counts here, unlike for debug, because write() captures info lines even when their
    // category is off.
    return ZoLogCategories::anyEnabled(QtInfoMsg) || ZoHostCapture::logCaptureOn();
}

void ZoxLogger::flush()
{
    ZoSinkWriter::instance().flush();
}
