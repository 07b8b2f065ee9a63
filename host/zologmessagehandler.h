#pragma once

#include <QtCore/QString>
#include <QtCore/QtGlobal>

/// Internal: the Qt message handler of the host's log. Not exported.
///
/// Messages of the host logger's categories (zoai.*, ZoLogCategories) become lines of the log
/// (ZoLogLine) for the log file and stderr, each destination taking the levels the log settings
/// give it, and go to the writer thread (ZoSinkWriter): warnings are written at once, critical and
/// fatal messages are on their way to the system before the handler returns. Every other message
/// goes to the handler that was installed before, so the application's own messages are untouched.
namespace ZoLogMessageHandler {

/// Installs the handler; ZoLogConfig does it once, at the logger's first use.
void install();
/// What the handler does with a message of one of the host logger's categories. ZoxLogger calls
/// it itself once the process is ending, when Qt's message machinery may be partly gone.
void write(QtMsgType type, const char* category, const QString& text);

} // namespace ZoLogMessageHandler
