// tilt-floor: the least a program can do and still receive and log the sensor the way the
// console does. Every 3 ms it applies the console's settle rule to the port's waiting count
// (ioctl FIONREAD), reads a settled block, decodes a 15-byte one and appends the same record
// line to the log, opening and closing the file for each record. No event loop, no window,
// no toolkit: what the console costs above this is the price of everything else it is.
//
//   tilt-floor --device PATH --log PATH [--send CODE]... [--blocks PATH]
//
// Each --send writes one command frame (address 2) once the port is open, in order; e.g.
// --send 0xA1 for continuous output, --send 0xA0 for one reading. --blocks appends a line per
// block read, "<CLOCK_MONOTONIC ns> <size> <ns since the previous tick>", to tell a frame lost
// to a merge (30 bytes) from one cut short (under 15). Ends on SIGTERM or SIGINT.
#include "bench/rawline.h"
#include "protocol/frames.h"
#include "protocol/measurement.h"
#include "serial/settlerule.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::int64_t kTickNs = 3'000'000;
constexpr std::int64_t kNsPerSecond = 1'000'000'000;

volatile std::sig_atomic_t g_stop = 0;

extern "C" void onStop(int)
{
    g_stop = 1;
}

std::int64_t toNs(const timespec &t)
{
    return std::int64_t(t.tv_sec) * kNsPerSecond + t.tv_nsec;
}

timespec toTimespec(std::int64_t ns)
{
    return {time_t(ns / kNsPerSecond), long(ns % kNsPerSecond)};
}

// The record line of the console's log, GBK, CR LF:
//   <number left-aligned in six characters>X轴：<x>  Y轴：<y>  <date> <hh>:<mm>
// "X轴：" is X D6 E1 A3 BA in GBK, "Y轴：" Y D6 E1 A3 BA.
std::string recordLine(std::uint64_t number, const std::string &x, const std::string &y)
{
    std::string n = std::to_string(number);
    n.resize(6, ' ');
    char stamps[64] = {};
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    std::snprintf(stamps, sizeof stamps, "%d/%d/%d %02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min);
    return n + "X\xD6\xE1\xA3\xBA" + x + "  Y\xD6\xE1\xA3\xBA" + y + "  " + stamps + "\r\n";
}

bool appendRecord(const char *path, const std::string &line)
{
    const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const bool ok = ::write(fd, line.data(), line.size()) == ssize_t(line.size());
    return ::close(fd) == 0 && ok;
}

int usage()
{
    std::fputs("usage: tilt-floor --device PATH --log PATH [--send CODE]... [--blocks PATH]\n", stderr);
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    const char *device = nullptr;
    const char *log = nullptr;
    const char *blocks = nullptr;
    std::vector<std::uint8_t> sends;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (i + 1 >= argc)
            return usage();
        if (a == "--device")
            device = argv[++i];
        else if (a == "--log")
            log = argv[++i];
        else if (a == "--blocks")
            blocks = argv[++i];
        else if (a == "--send")
            sends.push_back(std::uint8_t(std::strtoul(argv[++i], nullptr, 0)));
        else
            return usage();
    }
    if (!device || !log)
        return usage();

    struct sigaction sa{};
    sa.sa_handler = onStop;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    const int fd = tilt::bench::openRawLine("tilt-floor", device);
    if (fd < 0)
        return 1;
    // The working log starts empty, as the console's does.
    if (const int l = ::open(log, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644); l >= 0)
        ::close(l);
    tilt::bench::sendCommands("tilt-floor", fd, sends);

    std::FILE *blockLog = blocks ? std::fopen(blocks, "w") : nullptr;
    tilt::SettleRule rule;
    std::uint64_t recordNo = 1;
    std::vector<std::uint8_t> block;
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    std::int64_t next = toNs(now);
    std::int64_t previousTick = next;
    while (!g_stop) {
        next += kTickNs;
        const timespec at = toTimespec(next);
        if (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR)
            continue;
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        // A tick that comes late does not hurry the next: two ticks closer than one byte time
        // would take a frame that is still arriving for a settled one.
        if (toNs(now) - next >= kTickNs / 2)
            next = toNs(now);
        const std::int64_t sincePrevious = toNs(now) - previousTick;
        previousTick = toNs(now);

        const auto waiting = [fd] {
            int n = 0;
            return ::ioctl(fd, FIONREAD, &n) == 0 ? n : 0;
        };
        if (rule.tick(waiting) != tilt::SettleRule::Step::Read)
            continue;
        block.clear();
        std::uint8_t buf[1024];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0)
            block.insert(block.end(), buf, buf + n);
        if (blockLog)
            std::fprintf(blockLog, "%lld %zu %lld\n", static_cast<long long>(toNs(now)), block.size(),
                         static_cast<long long>(sincePrevious));
        if (block.size() != tilt::kMeasurementFrameSize)
            continue;
        const tilt::Measurement m = tilt::decodeMeasurement(
            std::span<const std::uint8_t, tilt::kMeasurementFrameSize>(block.data(), tilt::kMeasurementFrameSize));
        if (!appendRecord(log, recordLine(recordNo, tilt::angleText(m.xMilliDeg), tilt::angleText(m.yMilliDeg))))
            std::fprintf(stderr, "tilt-floor: cannot append to %s\n", log);
        ++recordNo;
    }
    if (blockLog)
        std::fclose(blockLog);
    ::close(fd);
    return 0;
}
