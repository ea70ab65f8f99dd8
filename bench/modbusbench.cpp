// tilt-modbusbench: a Modbus RTU line at its limit. Eight sensors on the simulated line, each
// read in turn at --interval-ms 0 on a clean line, by tilt-record --modbus and by the floor
// master (the least program that does the job: a request, a blocking wait for the reply, the
// frame gap, a record line appended to the sensor's log), one after the other on the same
// simulator. For each: readings a second against the wire's limit, and the CPU from the first
// reading on.
//
//   tilt-modbusbench [--seconds S] [--rounds N] [--temperature] [--bin DIR]
//
// The wire's limit: a read of 4 registers is an 8-byte request and a 13-byte reply, each after
// 3.5 characters of silence: 21 + 7 characters of 1.0417 ms at 9600 baud, 29.2 ms a reading.
// --temperature reads the fifth register too (a 15-byte reply, 31.25 ms).
// Prints a Markdown table on stdout, progress on stderr.
#include "bench/proc.h"
#include "modbus/registermap.h"
#include "modbus/rtu.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

using namespace tilt::bench;
namespace modbus = tilt::modbus;

namespace {

constexpr int kSensors = 8;

struct Options {
    std::string bin;
    double seconds = 20;
    int rounds = 1;
    bool temperature = false;
};

struct Result {
    std::string name;
    double readingsPerSecond = 0;
    CpuShare cpu;
    long readings = 0;
};

int registersRead(const Options &o)
{
    return o.temperature ? 5 : 4;
}

double wireLimit(const Options &o)
{
    const modbus::LineTiming t;
    const double turnNs = double((modbus::kRequestSize + 5 + 2 * std::size_t(registersRead(o))) * std::size_t(t.charNs()))
        + 2.0 * double(t.frameGapNs());
    return 1e9 / turnNs;
}

Child startSim(const Options &o, const std::string &link)
{
    SpawnSpec s;
    std::string addresses;
    for (int a = 1; a <= kSensors; ++a) {
        if (a > 1)
            addresses += ',';
        addresses += std::to_string(a);
    }
    s.argv = {o.bin + "/tilt-sensor-sim", "--modbus", "--address", addresses, "--link", link, "--idle-exit", "0"};
    s.pipeStdout = true;
    Child sim(s);
    if (!sim.readLine(monoNs() + 10 * kNsPerSecond))
        throw BenchError("the simulator did not start");
    return sim;
}

std::string mapText(const Options &o)
{
    std::string text = "[line]\nbaud = 9600\n";
    for (int a = 1; a <= kSensors; ++a) {
        text += "[sensor " + std::to_string(a) + "]\nx = input 0 float32 abcd\ny = input 2 float32 abcd\n";
        if (o.temperature)
            text += "temperature = input 4 int16\ntemperature.scale = 0.1\n";
    }
    return text;
}

// The readings a run's summary gives ("readings 642 (32.1/s)").
long summaryReadings(const std::string &errors)
{
    const std::size_t at = errors.rfind("readings ");
    return at == std::string::npos ? -1 : std::strtol(errors.c_str() + at + 9, nullptr, 10);
}

Result runRecorder(const Options &o, const std::string &dir, const std::string &link)
{
    writeFile(dir + "/line.modbus", mapText(o));
    makeDirs(dir + "/logs");
    SpawnSpec s;
    s.argv = {o.bin + "/tilt-record", "--port", link, "--modbus", dir + "/line.modbus", "--interval-ms", "0",
              "--reply-timeout-ms", "100", "--log-dir", dir + "/logs", "--quiet"};
    s.stderrPath = dir + "/recorder.err";
    Child r(s);
    // From the first second on: the start (the map, the outputs, the port) is no part of it.
    sleepNs(kNsPerSecond);
    const CpuSample from = sampleCpu(r.pid());
    const std::int64_t t0 = monoNs();
    sleepNs(std::int64_t(o.seconds * double(kNsPerSecond)));
    const CpuSample to = sampleCpu(r.pid());
    const std::int64_t t1 = monoNs();
    if (!r.stop(SIGTERM, 10 * kNsPerSecond))
        throw BenchError("tilt-record did not end");
    Result res;
    res.name = "tilt-record --modbus";
    res.cpu = cpuShare(from, to);
    res.readings = summaryReadings(readFile(dir + "/recorder.err"));
    // The summary counts from the start: its rate over its own run time.
    const std::string err = readFile(dir + "/recorder.err");
    const std::size_t at = err.rfind("stopped after ");
    const double runSeconds = at == std::string::npos ? double(t1 - t0) / 1e9 + 1 : std::strtod(err.c_str() + at + 14, nullptr);
    res.readingsPerSecond = runSeconds > 0 ? double(res.readings) / runSeconds : 0;
    return res;
}

// The floor master, in a child of its own: blocking reads, one request at a time.
[[noreturn]] void floorMaster(const Options &o, const std::string &device, const std::string &logDir, double seconds,
                              const std::string &countPath)
{
    const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0)
        _exit(1);
    termios tio{};
    ::tcgetattr(fd, &tio);
    ::cfmakeraw(&tio);
    ::cfsetspeed(&tio, B9600);
    ::tcsetattr(fd, TCSANOW, &tio);
    const modbus::LineTiming timing;
    const std::int64_t end = monoNs() + std::int64_t(seconds * 1e9);
    const auto count = std::uint16_t(registersRead(o));
    long readings = 0;
    std::uint8_t buf[256];
    modbus::ReplyAssembler reply;
    while (monoNs() < end) {
        for (int a = 1; a <= kSensors; ++a) {
            const std::vector<std::uint8_t> request = modbus::readRequest(std::uint8_t(a), modbus::Function::ReadInput, 0, count);
            if (::write(fd, request.data(), request.size()) != ssize_t(request.size()))
                _exit(1);
            reply.expect(std::uint8_t(a), modbus::Function::ReadInput, count);
            const std::int64_t deadline = monoNs() + 200 * kNsPerMs;
            std::int64_t lastNs = monoNs();
            while (reply.state() == modbus::ReplyAssembler::State::Waiting && monoNs() < deadline) {
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, int((deadline - monoNs()) / kNsPerMs) + 1) <= 0)
                    continue;
                const ssize_t n = ::read(fd, buf, sizeof buf);
                if (n <= 0)
                    continue;
                lastNs = monoNs();
                reply.feed(std::span(buf, std::size_t(n)));
            }
            if (reply.state() == modbus::ReplyAssembler::State::Registers) {
                const modbus::RegisterField f{modbus::Function::ReadInput, 0, modbus::ValueType::Float32, modbus::WordOrder::Abcd};
                const double x = modbus::decodeValue(f, std::span(reply.registers()).first(2));
                const double y = modbus::decodeValue(f, std::span(reply.registers()).subspan(2, 2));
                char line[96];
                const int len = std::snprintf(line, sizeof line, "%-6ld X:%.3f  Y:%.3f\r\n", ++readings, x, y);
                const std::string path = logDir + "/floor " + std::to_string(a) + ".txt";
                const int log = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
                if (log >= 0) {
                    if (::write(log, line, std::size_t(len)) < 0)
                        _exit(1);
                    ::close(log);
                }
            }
            // The frame gap after the reply's last byte.
            const std::int64_t free = lastNs + timing.frameGapNs();
            const timespec at{time_t(free / kNsPerSecond), long(free % kNsPerSecond)};
            while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
            }
        }
    }
    writeFile(countPath, std::to_string(readings));
    _exit(0);
}

Result runFloor(const Options &o, const std::string &dir, const std::string &link)
{
    makeDirs(dir + "/floor");
    const double seconds = o.seconds + 1;
    const pid_t pid = ::fork();
    if (pid < 0)
        throw BenchError("fork failed");
    if (pid == 0)
        floorMaster(o, link, dir + "/floor", seconds, dir + "/floor.count");
    sleepNs(kNsPerSecond);
    const CpuSample from = sampleCpu(pid);
    sleepNs(std::int64_t(o.seconds * double(kNsPerSecond)));
    const CpuSample to = sampleCpu(pid);
    int status = 0;
    ::waitpid(pid, &status, 0);
    Result res;
    res.name = "floor master";
    res.cpu = cpuShare(from, to);
    res.readings = std::strtol(readFile(dir + "/floor.count").c_str(), nullptr, 10);
    res.readingsPerSecond = double(res.readings) / seconds;
    return res;
}

void printRow(const Result &r, double limit)
{
    std::printf("| %s | %.1f | %.1f %% | %.2f %% | %.0f | %.1f |\n", r.name.c_str(), r.readingsPerSecond,
                100.0 * r.readingsPerSecond / limit, r.cpu.runPercent, r.cpu.wakeupsPerSecond,
                r.readingsPerSecond > 0 ? r.cpu.runPercent * 1e4 / r.readingsPerSecond : 0.0);
}

} // namespace

int main(int argc, char **argv)
{
    Options o;
    o.bin = selfDir();
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const auto value = [&] { return optionValue("tilt-modbusbench", argc, argv, i); };
        if (a == "--seconds")
            o.seconds = std::max(1.0, std::strtod(value().c_str(), nullptr));
        else if (a == "--rounds")
            o.rounds = std::max(1, std::atoi(value().c_str()));
        else if (a == "--temperature")
            o.temperature = true;
        else if (a == "--bin")
            o.bin = value();
        else if (a == "--help") {
            std::puts("Usage: tilt-modbusbench [--seconds S] [--rounds N] [--temperature] [--bin DIR]\n"
                      "8 Modbus sensors at --interval-ms 0: tilt-record --modbus and the floor master, their\n"
                      "readings a second against the wire's limit and their CPU.");
            return 0;
        } else if (a == "--version") {
            std::puts("tilt-modbusbench 1");
            return 0;
        } else {
            std::fprintf(stderr, "tilt-modbusbench: unknown option %s\n", a.c_str());
            return 2;
        }
    }
    killChildrenOnStopSignals();
    const double limit = wireLimit(o);
    try {
        const std::string dir = makeTempDir("tilt-modbusbench");
        std::printf("### %d Modbus sensors, %d registers a read, at --interval-ms 0 (the wire's limit %.2f readings/s, "
                    "90 %%: %.2f)\n\n",
                    kSensors, registersRead(o), limit, 0.9 * limit);
        std::printf("| program | readings/s | of the limit | CPU (of a core) | wake-ups/s | CPU µs a reading |\n");
        std::printf("|---|---|---|---|---|---|\n");
        for (int round = 0; round < o.rounds; ++round) {
            const std::string link = dir + "/line";
            Child sim = startSim(o, link);
            std::fprintf(stderr, "tilt-modbusbench: round %d: tilt-record\n", round + 1);
            const Result recorder = runRecorder(o, dir, link);
            std::fprintf(stderr, "tilt-modbusbench: round %d: the floor master\n", round + 1);
            const Result floor = runFloor(o, dir, link);
            sim.stop(SIGTERM, 5 * kNsPerSecond);
            printRow(recorder, limit);
            printRow(floor, limit);
            std::printf("| tilt-record / floor CPU | | | %.2fx | | |\n",
                        floor.cpu.runPercent > 0 ? recorder.cpu.runPercent / floor.cpu.runPercent : 0.0);
            std::fflush(stdout);
        }
        removeTree(dir);
    } catch (const BenchError &e) {
        std::fprintf(stderr, "tilt-modbusbench: %s\n", e.what());
        return 1;
    }
    return 0;
}
