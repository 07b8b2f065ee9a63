/*
 * Brings SIGINT and SIGTERM into the event loop through a pipe: onSignal() writes one byte, and
 * the notifier has onReadable() drain the pipe and emit sigReceived() for each. The pipe's ends
 * are process-wide because a signal handler gets no object. Handlers go in after the pipe is ready
 * and come out before it is closed; if pipe() fails, none is installed.
 */
#include "zoclisignals.h"

#include <QtCore/QSocketNotifier>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

int pipeEnds[2] = { -1, -1 };

extern "C" void onSignal(int signalNumber)
{
    // write() may change errno, which the interrupted code could be about to read.
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signalNumber);
    // Nothing to do when the pipe is full: a signal is already waiting to be read.
    [[maybe_unused]] const ssize_t n = ::write(pipeEnds[1], &byte, 1);
    errno = saved;
}

void handle(int signalNumber, void (*handler)(int))
{
    struct sigaction action
    {
    };
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(signalNumber, &action, nullptr);
}

} // namespace

ZoCliSignals::ZoCliSignals(QObject* parent)
    : QObject(parent)
{
    if (::pipe(pipeEnds) != 0)
        return;
    // Without O_NONBLOCK onReadable() would hang on the empty pipe.
    for (const int end : pipeEnds) {
        ::fcntl(end, F_SETFD, FD_CLOEXEC);
        ::fcntl(end, F_SETFL, ::fcntl(end, F_GETFL) | O_NONBLOCK);
    }
    notifier = new QSocketNotifier(pipeEnds[0], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &ZoCliSignals::onReadable);
    handle(SIGINT, onSignal);
    handle(SIGTERM, onSignal);
}

ZoCliSignals::~ZoCliSignals()
{
    if (!notifier)
        return;
    handle(SIGINT, SIG_DFL);
    handle(SIGTERM, SIG_DFL);
    delete notifier;
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
    pipeEnds[0] = pipeEnds[1] = -1;
}

void ZoCliSignals::letNextInterruptKill()
{
    handle(SIGINT, SIG_DFL);
}

void ZoCliSignals::onReadable()
{
    unsigned char byte = 0;
    while (::read(pipeEnds[0], &byte, 1) == 1)
        emit sigReceived(byte);
}
