// tilt-linecheck: how well the test line itself keeps the wire's timing. A 3 ms poller can only
// frame what arrives as a real 9600-baud line delivers it: bytes about 1.04 ms apart inside a
// frame, and a silence between frames. The simulator and the pseudo-terminal run on a shared,
// possibly loaded machine, and a late wake-up of either holds bytes back and lets them out in a
// burst. This program reads the line as fast as it can (blocked in poll, no ticks) and counts
// the pauses inside frames that a 3 ms poller would take for a frame's end, and the silences
// between frames that are too short for it to settle in.
//
//   tilt-linecheck --device PATH --frames N [--send CODE]...
//
// Prints key=value lines when N frames (15 N bytes) have arrived or the line stays silent 3 s.
#include "bench/rawline.h"
#include "protocol/frames.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string_view>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

std::int64_t monoNs()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

int usage()
{
    std::fputs("usage: tilt-linecheck --device PATH --frames N [--send CODE]...\n", stderr);
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    const char *device = nullptr;
    std::uint64_t frames = 0;
    std::vector<std::uint8_t> sends;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (i + 1 >= argc)
            return usage();
        if (a == "--device")
            device = argv[++i];
        else if (a == "--frames")
            frames = std::strtoull(argv[++i], nullptr, 10);
        else if (a == "--send")
            sends.push_back(std::uint8_t(std::strtoul(argv[++i], nullptr, 0)));
        else
            return usage();
    }
    if (!device || frames == 0)
        return usage();

    const int fd = tilt::bench::openRawLine("tilt-linecheck", device);
    if (fd < 0)
        return 1;
    tilt::bench::sendCommands("tilt-linecheck", fd, sends);

    const std::uint64_t want = frames * tilt::kMeasurementFrameSize;
    std::uint64_t got = 0, reads = 0;
    std::int64_t previous = 0;
    // Inside a frame: the gap before each of bytes 1..14. Between frames: before byte 0.
    std::uint64_t pauses2 = 0, pauses3 = 0, shortSilences = 0;
    double maxPauseMs = 0, minSilenceMs = 1e9;
    std::uint64_t framesWithPause = 0;
    bool pauseInThisFrame = false;
    while (got < want) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 3000) <= 0)
            break;
        std::uint8_t buf[256];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        const std::int64_t now = monoNs();
        if (n <= 0)
            break;
        ++reads;
        // Every byte of one read counts as arrived now; the gap belongs to the first of them.
        const std::uint64_t position = got % tilt::kMeasurementFrameSize;
        if (got > 0) {
            const double gapMs = double(now - previous) / 1e6;
            if (position == 0) {
                minSilenceMs = std::min(minSilenceMs, gapMs);
                if (gapMs < 6.0)
                    ++shortSilences;
            } else {
                maxPauseMs = std::max(maxPauseMs, gapMs);
                pauses2 += gapMs >= 2.0;
                pauses3 += gapMs >= 3.0;
                pauseInThisFrame = pauseInThisFrame || gapMs >= 3.0;
            }
        }
        const std::uint64_t before = got / tilt::kMeasurementFrameSize;
        got += std::uint64_t(n);
        if (got / tilt::kMeasurementFrameSize != before) {
            framesWithPause += pauseInThisFrame;
            pauseInThisFrame = false;
        }
        previous = now;
    }
    std::printf("frames=%llu\nbytes=%llu\nreads=%llu\npauses_over_2ms=%llu\npauses_over_3ms=%llu\n"
                "frames_with_pause_over_3ms=%llu\nmax_pause_ms=%.3f\nsilences_under_6ms=%llu\nmin_silence_ms=%.3f\n",
                static_cast<unsigned long long>(got / tilt::kMeasurementFrameSize),
                static_cast<unsigned long long>(got), static_cast<unsigned long long>(reads),
                static_cast<unsigned long long>(pauses2), static_cast<unsigned long long>(pauses3),
                static_cast<unsigned long long>(framesWithPause), maxPauseMs,
                static_cast<unsigned long long>(shortSilences), minSilenceMs < 1e9 ? minSilenceMs : 0.0);
    ::close(fd);
    return got == want ? 0 : 1;
}
