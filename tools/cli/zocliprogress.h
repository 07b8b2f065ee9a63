#pragma once

#include <QtCore/QElapsedTimer>
#include <QtCore/QObject>
#include <QtCore/QTimer>

/// "waiting 1.2 s" on stderr, redrawn in place until the first result of an answer arrives.
/// Shown only when both stdout and stderr are terminals; lives on the thread that made it.
class ZoCliProgress : public QObject
{
    Q_OBJECT
public:
    ZoCliProgress(bool wanted, QObject* parent = nullptr);

    void start();
    /// Erases the indicator; nothing when it is not shown.
    void stop();

private slots:
    void onTick();

private:
    bool enabled;
    bool shown = false;
    QTimer timer;
    QElapsedTimer elapsed;
};
