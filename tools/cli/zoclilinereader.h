#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QObject>

class QSocketNotifier;

/// Reads standard input line by line without blocking the event loop (a terminal, a pipe or a
/// file alike), on the thread that made the object.
class ZoCliLineReader : public QObject
{
    Q_OBJECT
public:
    explicit ZoCliLineReader(QObject* parent = nullptr);

signals:
    void sigLine(const QString& line);
    /// The end of the input (Ctrl-D on a terminal); a last line without a line end comes first.
    void sigEnd();

private slots:
    void onReadable();

private:
    QSocketNotifier* notifier = nullptr;
    QByteArray pending;
};
