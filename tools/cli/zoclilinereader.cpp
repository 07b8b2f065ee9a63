/*
 * Turns standard input into one sigLine per line, driven by a read notifier, and closes with
 * sigEnd when the input ends or fails.
 */
#include "zoclilinereader.h"

#include <QtCore/QSocketNotifier>
#include <QtCore/QString>
#include <cerrno>
#include <unistd.h>

ZoCliLineReader::ZoCliLineReader(QObject* parent)
    : ZoCliInput(parent)
    , notifier(new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, this))
{
    connect(notifier, &QSocketNotifier::activated, this, &ZoCliLineReader::onReadable);
}

void ZoCliLineReader::onReadable()
{
    char buffer[65536];
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return;
    // The notifier is switched off first: a descriptor at end of file stays readable and would
    // bring control here again and again.
    if (n <= 0) {
        notifier->setEnabled(false);
        const QByteArray rest = splitter.takeRest();
        if (!rest.isEmpty())
            emit sigLine(QString::fromLocal8Bit(rest));
        emit sigEnd();
        return;
    }
    for (const QByteArray& line : splitter.feed(buffer, static_cast<int>(n)))
        emit sigLine(QString::fromLocal8Bit(line));
}
