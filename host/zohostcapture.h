#pragma once

#include "host/zocapturedevent.h"

#include <QtCore/QList>
#include <QtCore/QStringList>

/// Internal: the process-wide capture buffers behind ZoHostRuntime's capture calls, filled by
/// ZoxLogger and ZoDcInfoC. Thread-safe. Not exported.
namespace ZoHostCapture {

void addLogLine(const QString& line);
void addEvent(const ZoCapturedEvent& event);

void setLogCapture(bool on);
/// Cheap: the logger asks before it builds a line to capture.
bool logCaptureOn();
QStringList logLines();
void clearLogLines();

void setEventCapture(bool on);
QList<ZoCapturedEvent> events();
void clearEvents();

} // namespace ZoHostCapture
