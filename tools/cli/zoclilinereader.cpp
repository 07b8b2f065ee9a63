/*
 * Turns readable standard input into one sigLine per line and keeps an unfinished tail in pending
 * until its newline or the end of the input arrives.
 */
#include "zoclilinereader.h"

#include <QtCore/QSocketNotifier>
#include <QtCore/QString>
#include <cerrno>
#include <unistd.h>

ZoCliLineReader::ZoCliLineReader(QObject* parent)
    : QObject(parent)
    , notifier(new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, this))
{
    connect(notifier, &QSocketNotifier::activated, this, &ZoCliLineReader::onReadable);
}

void ZoCliLineReader::onReadable()
{
    char buffer[4096];
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return;
    if (n <= 0) {
        // At the end of the input the descriptor stays readable, so an enabled notifier would call
        // this slot over and over.
        notifier->setEnabled(false);
        if (!pending.isEmpty())
            emit sigLine(QString::fromLocal8Bit(pending));
        pending.clear();
        emit sigEnd();
        return;
    }
    // Bytes are decoded per complete line, so a multibyte character split between two reads stays
    // whole. "ab\r\ncd" emits "ab" and keeps "cd".
    pending.append(buffer, static_cast<int>(n));
    int end = -1;
    while ((end = pending.indexOf('\n')) >= 0) {
        QByteArray line = pending.left(end);
        pending.remove(0, end + 1);
        if (line.endsWith('\r'))
            line.chop(1);
        emit sigLine(QString::fromLocal8Bit(line));
    }
}
