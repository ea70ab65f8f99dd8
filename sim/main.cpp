// tilt-sensor-sim: a two-axis tilt sensor on a pseudo-terminal, for the console's tests, demo
// and benchmarks. Plain C++ and POSIX, one thread, so that its byte timing is its own.
#include <csignal>
#include <cstdio>
#include <string_view>
#include <vector>

#include "sim/options.h"
#include "sim/simulator.h"
#include "version.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;

extern "C" void onStopSignal(int)
{
    g_stop = 1;
}

} // namespace

int main(int argc, char **argv)
{
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    const tilt::sim::ParseResult parsed = tilt::sim::parseOptions(args);
    if (!parsed.error.empty()) {
        std::fprintf(stderr, "tilt-sensor-sim: %s\n", parsed.error.c_str());
        return 2;
    }
    if (parsed.help) {
        std::fputs(tilt::sim::helpText().c_str(), stdout);
        return 0;
    }
    if (parsed.version) {
        std::printf("tilt-sensor-sim %s\n", tilt::kVersion);
        return 0;
    }

    // The stop signals stay blocked except inside the loop's wait, which unblocks them
    // atomically; a signal therefore always ends the wait and is never lost before it.
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction sa{};
        sa.sa_handler = onStopSignal;
        sigemptyset(&sa.sa_mask);
        sigaction(s, &sa, nullptr);
        sigaddset(&stopSignals, s);
    }
    sigset_t waitMask;
    sigprocmask(SIG_BLOCK, &stopSignals, &waitMask);
    sigdelset(&waitMask, SIGINT);
    sigdelset(&waitMask, SIGTERM);
    sigdelset(&waitMask, SIGHUP);

    tilt::sim::Simulator sim(parsed.options);
    if (const int code = sim.open(); code != 0)
        return code;
    std::printf("%s\n", sim.slavePath().c_str());
    std::fflush(stdout);

    sim.run(g_stop, waitMask);
    sim.finish();
    return 0;
}
