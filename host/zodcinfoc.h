#pragma once

#include "host/zoaihost_global.h"

#include <QtCore/QHash>
#include <QtCore/QMap>
#include <QtCore/QObject>
#include <QtCore/QString>

/// The suite's usage-data service. This host uploads nothing: each event is appended as one JSON
/// line {"fields":{...},"name":...,"probability":N,"time":"<UTC ISO 8601>"} to the profile's
/// [telemetry] file (when set), so a user can see what would be reported, and is captured for
/// tests (ZoHostRuntime::startEventCapture). Lives on the application thread; posting is
/// thread-safe.
///
/// The file stays open: events are queued, in the order they are posted, for the host's writer
/// thread (the log's), which writes them within a fraction of a second and everything that is
/// queued at a normal process exit. It rotates like the log file, by [telemetry] max_size and
/// keep.
class ZOAIHOST_EXPORT ZoDcInfoC : public QObject
{
    Q_OBJECT
public:
    explicit ZoDcInfoC(QObject* parent = nullptr);
    ~ZoDcInfoC() override;

    /// Hash form. The two integers and the flag are the suite's queue options; they do not change
    /// what is recorded.
    void postGeneralEvent(const QString& name, const QHash<QString, QString>& fields, int, int,
        int probability, bool);
    /// Ordered-map form.
    void postGeneralEvent(
        const QString& name, const QMap<QString, QString>& fields, int, int, int probability);

    /// Returns once every event posted before the call is written (and every log line).
    static void flush();

private:
    void record(
        const QString& name, const QMap<QString, QString>& fields, int probability, bool hashForm);
};
