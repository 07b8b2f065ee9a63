#pragma once

#include "host/zologsettings.h"
#include "host/zosinkwriter.h"

#include <memory>

/// Internal: the host logger's settings as last read, and the one place that reads them again.
/// Not exported.
///
/// refresh() compares the host profile's generation with the one last read, so it costs one
/// atomic load while nothing changed; after a change it reads the settings (ZoLogSettings),
/// switches the categories (ZoLogCategories) and reports each unusable value once, on stderr and
/// as a critical line in the log file. The first call creates the categories and installs the
/// message handler (ZoLogMessageHandler). Each new log or usage-event file is opened at once and,
/// when another process holds it (ZoSinkWriter::claim), a warning says so, once per file. The
/// environment (ZOAI_LOG_LEVEL) is read at the same times as the profile.
class ZoLogConfig
{
public:
    struct Snapshot
    {
        ZoLogSettings settings;
        ZoSinkWriter::Target fileOnly; ///< path empty without a log file
        ZoSinkWriter::Target stderrOnly;
        ZoSinkWriter::Target both;
        ZoSinkWriter::Target telemetry; ///< the usage-event file; path empty without one
    };

    static void refresh();
    static std::shared_ptr<const Snapshot> current();
};
