#include "base/quitsignals.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tilt {

namespace {

int g_pipe[2] = {-1, -1};
// Signals sent together can be handled at the same instant on two of the program's threads
// (each thread takes the next pending one), so each flag is taken in one step: of two
// handlers, exactly one is the first.
std::atomic<bool> g_quitting{false}; // a quit signal came: the action is on its way
std::atomic<bool> g_asked{false};    // a SIGINT or SIGTERM came
static_assert(std::atomic<bool>::is_always_lock_free, "the handler's flags must be safe in a signal handler");

std::atomic<bool> g_hangUpReopens{false}; // SIGHUP asks for the files to be reopened

// What the handler writes down the pipe.
constexpr char kQuit = 'q';
constexpr char kHangUp = 'h';

void handler(int sig)
{
    const int savedErrno = errno; // the interrupted code may be about to read it
    if (sig == SIGHUP && g_hangUpReopens.load(std::memory_order_relaxed)) {
        [[maybe_unused]] const ssize_t n = ::write(g_pipe[1], &kHangUp, 1);
        errno = savedErrno;
        return;
    }
    // A hang-up never insists: systemd sends SIGHUP right after SIGTERM when it stops a unit
    // that asks for it (SendSIGHUP=), and of two pending signals the kernel delivers SIGHUP
    // first, so neither order of the two ends the program before the log is finished.
    const bool asks = sig != SIGHUP;
    if (asks && g_asked.exchange(true)) {
        // A second SIGINT or SIGTERM while the first is being handled (the log still being
        // finished, a hung disk): the user insists, so the program ends at once, killed by it.
        struct sigaction dfl = {};
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        ::sigaction(sig, &dfl, nullptr);
        ::raise(sig);
        return;
    }
    if (!g_quitting.exchange(true)) {
        [[maybe_unused]] const ssize_t n = ::write(g_pipe[1], &kQuit, 1);
    }
    errno = savedErrno;
}

} // namespace

void ignoreBrokenPipes()
{
    std::signal(SIGPIPE, SIG_IGN);
}

void onQuitSignal(std::function<void()> action, std::function<void()> hangUp)
{
    if (g_pipe[0] >= 0 || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_pipe) != 0)
        return;
    ::fcntl(g_pipe[1], F_SETFL, O_NONBLOCK);
    g_hangUpReopens = bool(hangUp);
    auto *notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier,
                     [action = std::move(action), hangUp = std::move(hangUp)] {
                         char buf[16];
                         const ssize_t n = ::read(g_pipe[0], buf, sizeof buf);
                         for (ssize_t i = 0; i < n; ++i) {
                             if (buf[i] == kHangUp)
                                 hangUp();
                             else
                                 action();
                         }
                     });
    struct sigaction sa = {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        ::sigaction(sig, &sa, nullptr);
}

} // namespace tilt
