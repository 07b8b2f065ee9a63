#pragma once

#include <QtCore/QObject>

class QSocketNotifier;

/// Ctrl-C (SIGINT) and SIGTERM as a Qt signal on the thread that made the object: the system's
/// handler only writes the signal's number to a pipe, which a socket notifier reads. One per
/// process; the handlers stay installed until the object goes.
class ZoCliSignals : public QObject
{
    Q_OBJECT
public:
    explicit ZoCliSignals(QObject* parent = nullptr);
    ~ZoCliSignals() override;

    /// A second Ctrl-C then ends the process at once, the system's way (the answer to a
    /// Ctrl-C that the program takes long to act on).
    void letNextInterruptKill();

signals:
    void sigReceived(int signalNumber);

private slots:
    void onReadable();

private:
    QSocketNotifier* notifier = nullptr;
};
