#pragma once

#include <QtCore/QMap>
#include <QtCore/QString>

/// The host's log and usage-event sinks as they were before the writer thread, kept as the
/// "before" of the logging benchmark: the profile read at every line, one write and flush per log
/// line, and the usage-event file opened and closed for every event.
namespace LegacySinks {

void writeInfo(const QString& category, const QString& message);
void postEvent(const QString& name, const QMap<QString, QString>& fields, int probability);

} // namespace LegacySinks
