/*
 * Carries signals out of the handler through a socket pair: the handler writes the signal's number
 * as one byte, and a notifier on the event loop reads it and runs the matching callback.
 */
#include "record/signals.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tilt::record {

namespace {

int g_pipe[2] = {-1, -1};

void handler(int signal)
{
    // The handler only passes the signal on: one byte that names it.
    const char c = char(signal);
    [[maybe_unused]] const ssize_t n = ::write(g_pipe[1], &c, 1);
}

} // namespace

void handleSignals(std::function<void()> stop, std::function<void()> reopen)
{
    // A second call keeps the first callbacks; without a socket pair the signals keep the
    // disposition they had.
    if (g_pipe[0] >= 0 || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_pipe) != 0)
        return;
    ::fcntl(g_pipe[1], F_SETFL, O_NONBLOCK);
    auto *notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier,
                     [stop = std::move(stop), reopen = std::move(reopen)] {
                         // Signals that arrive between two turns are read together; bytes beyond
                         // 16 wake the notifier again.
                         char buf[16];
                         const ssize_t n = ::read(g_pipe[0], buf, sizeof buf);
                         for (ssize_t i = 0; i < n; ++i) {
                             if (buf[i] == char(SIGHUP))
                                 reopen();
                             else
                                 stop();
                         }
                     });
    struct sigaction sa = {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        ::sigaction(sig, &sa, nullptr);
    // A write to a closed peer then fails with EPIPE instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
}

} // namespace tilt::record
