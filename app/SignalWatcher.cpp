/*
 * Carries signals into the event loop: the handler writes one byte to one end of a socket pair,
 * the notifier wakes on the other end, and ReadSignal() emits it. The pair is global because a
 * plain handler receives no object pointer.
 */
#include "app/SignalWatcher.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace talvo {

namespace {

int gSignalSockets[2] = {-1, -1};

void OnSignal(int signalNumber)
{
    // write() may change errno under the code that the signal interrupted.
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signalNumber);
    [[maybe_unused]] const ssize_t n = ::write(gSignalSockets[0], &byte, 1);
    errno = saved;
}

} // namespace

TSignalWatcher::TSignalWatcher(QObject* parent) : QObject(parent)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, gSignalSockets) != 0)
        return;
    FNotifier = new QSocketNotifier(gSignalSockets[1], QSocketNotifier::Read, this);
    connect(FNotifier, &QSocketNotifier::activated, this, &TSignalWatcher::ReadSignal);
    struct sigaction action = {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int s : {SIGTERM, SIGINT, SIGHUP})
        sigaction(s, &action, nullptr);
}

TSignalWatcher::~TSignalWatcher()
{
    // The default actions come back first, so that a later signal does not write to a descriptor
    // closed below.
    for (int s : {SIGTERM, SIGINT, SIGHUP})
        std::signal(s, SIG_DFL);
    delete FNotifier;
    for (int& fd : gSignalSockets) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
}

void TSignalWatcher::ReadSignal()
{
    unsigned char byte = 0;
    // Reads until the non-blocking socket is empty, so signals queued together are each emitted.
    while (::read(gSignalSockets[1], &byte, 1) == 1)
        emit Received(byte);
}

} // namespace talvo
