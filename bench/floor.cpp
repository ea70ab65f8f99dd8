// tilt-floor: the least a program can do and still receive and log the sensor the way the
// console does. It waits in poll() for the port's bytes (or the reply assembler's deadline),
// reads them, cuts them into replies with the console's reply assembler, decodes each and
// appends the same record line to the log, opening and closing the file for each record. No
// event loop, no window, no toolkit, one thread: what the console costs above this is the price
// of everything else it is.
//
//   tilt-floor --device PATH --log PATH [--send CODE]... [--blocks PATH]
//
// Each --send writes one command frame (address 2) once the port is open, in order; e.g.
// --send 0xA1 for continuous output, --send 0xA0 for one reading. --blocks appends a line per
// reply or dropped run, "<CLOCK_MONOTONIC ns of its last byte> <size> <R sound, D damaged, X
// dropped>". Ends on SIGTERM or SIGINT.
#include "bench/rawline.h"
#include "protocol/frames.h"
#include "protocol/measurement.h"
#include "protocol/replyassembler.h"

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
#include <poll.h>
#include <termios.h>
#include <unistd.h>
#include <algorithm>
#include <optional>
#include <vector>

namespace {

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
    tilt::ReplyAssembler assembler;
    std::vector<tilt::FramedUnit> units;
    std::uint64_t recordNo = 1;
    timespec now{};
    while (!g_stop) {
        pollfd p{fd, POLLIN, 0};
        const std::optional<std::int64_t> deadline = assembler.deadline();
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const int timeoutMs = deadline ? int(std::max<std::int64_t>(0, *deadline - toNs(now) + 999'999) / 1'000'000) : -1;
        const int r = ::poll(&p, 1, timeoutMs);
        if (r < 0 && errno == EINTR)
            continue;
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        if (r > 0 && (p.revents & POLLIN)) {
            std::uint8_t buf[1024];
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n > 0)
                assembler.feed(std::span<const std::uint8_t>(buf, std::size_t(n)), toNs(now), units);
        } else if (r == 0) {
            assembler.wait(toNs(now), units);
        } else if (r > 0) {
            break; // the line hung up
        }
        for (const tilt::FramedUnit &u : units) {
            if (blockLog)
                std::fprintf(blockLog, "%lld %zu %c\n", static_cast<long long>(u.lastByteNs), u.size,
                             u.kind == tilt::FramedUnit::Kind::Dropped ? 'X' : u.sound ? 'R' : 'D');
            if (u.kind != tilt::FramedUnit::Kind::Frame)
                continue;
            const tilt::Measurement m = tilt::decodeMeasurement(
                std::span<const std::uint8_t, tilt::kMeasurementFrameSize>(u.bytes.data(), tilt::kMeasurementFrameSize));
            if (!appendRecord(log, recordLine(recordNo, tilt::angleText(m.xMilliDeg), tilt::angleText(m.yMilliDeg))))
                std::fprintf(stderr, "tilt-floor: cannot append to %s\n", log);
            ++recordNo;
        }
        units.clear();
    }
    if (blockLog)
        std::fclose(blockLog);
    ::close(fd);
    return 0;
}
