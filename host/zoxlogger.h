#pragma once

#include "host/zoaihost_global.h"

#include <QtCore/QString>

/// The suite's logger. Thread-safe: may be called from any thread.
///
/// Each call makes one line. It goes through the Qt logging category of its subsystem (zoai.api,
/// zoai.engine, zoai.push, zoai.http, zoai.security, zoai.env, zoai.pushsdk, zoai.host,
/// zoai.client; docs/host-profile.md), found from the category ("pelwork", "ZoAiPushSdk",
/// "zoaihost") or the qualified function name the message starts with, and the host's message
/// handler writes it as
///   2026-12-22T14:00:00.123Z 4242:4250 info zoai.engine: ZoAiChatClient ZoAiChatClientImpl::...
/// (UTC time, process:thread, level, Qt category, then "category message").
///
/// The level comes from [log] level of the host profile; ZOAI_LOG_LEVEL in the environment wins,
/// and when QT_LOGGING_RULES is set its rules win for what they name. An unknown level is
/// reported once and the next source applies. Files, stderr and rotation: [log] file, stderr,
/// stderr_level, max_size, keep (docs/host-profile.md). A changed profile takes effect at the
/// next line.
///
/// Writes are queued for one writer thread: warnings are written at once, other lines within a
/// fraction of a second, and everything queued is written at a normal process exit. flush() waits
/// for it.
///
/// Line breaks inside a message are written as the two characters "\n" (or "\r"), so that no
/// message can forge a log line of its own. Lines captured for tests
/// (ZoHostRuntime::startLogCapture) are "category level message", unchanged, and are kept
/// regardless of the level, except debug lines, which exist only while debug is on.
class ZOAIHOST_EXPORT ZoxLogger
{
public:
    /// Lines that may carry bodies of questions and answers; off unless the level is "debug".
    static void writeDebug(const QString& category, const QString& message);
    static void writeInfo(const QString& category, const QString& message);
    static void writeWarning(const QString& category, const QString& message);

    /// Whether writeDebug writes anything: callers check it before building a costly message.
    static bool isDebugEnabled();
    /// Whether writeInfo may write anything (some subsystem logs info lines, or the lines are
    /// captured): callers check it before building a costly message.
    static bool isInfoEnabled();

    /// Returns once every line (and usage event) handed over before the call is written.
    static void flush();
};
