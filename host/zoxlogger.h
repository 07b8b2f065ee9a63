#pragma once

#include "host/zoaihost_global.h"

#include <QtCore/QString>

/// The suite's logger. Thread-safe: may be called from any thread.
///
/// Each call makes one line "category level message", level "debug", "info" or "warning". Where
/// the line goes is read from the host profile at every call:
///   [log] file    the log file (appended to; relative to the profile's folder)
///   [log] level   "debug" (everything), "info" (default: all but debug), "warning" (warnings
///                 only) or "off"
///   [log] stderr  also write to stderr; default true without a log file, false with one
/// Line breaks inside a message are written as the two characters "\n" (or "\r") in the file and
/// on stderr, so that no message can forge a log line of its own. Lines captured for tests
/// (ZoHostRuntime::startLogCapture) are kept unchanged and regardless of the level filter, except
/// debug lines, which exist only while debug is on.
class ZOAIHOST_EXPORT ZoxLogger
{
public:
    /// Lines that may carry bodies of questions and answers; off unless the level is "debug".
    static void writeDebug(const QString& category, const QString& message);
    /// Whether writeDebug writes anything: callers check it before building a costly message.
    static bool isDebugEnabled();
    static void writeInfo(const QString& category, const QString& message);
    static void writeWarning(const QString& category, const QString& message);
};
