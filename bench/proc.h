#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tilt::bench {

// Anything that stops a measurement from being taken at all (a program that does not start,
// a window that never shows). A measurement that is merely slow or lossy is a result instead.
class BenchError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr std::int64_t kNsPerMs = 1'000'000;
inline constexpr std::int64_t kNsPerSecond = 1'000'000'000;

// SIGINT, SIGTERM and SIGHUP kill every child still running (and what it started) before the
// harness ends.
void killChildrenOnStopSignals();

// CLOCK_MONOTONIC, the clock of the simulator's trace.
std::int64_t monoNs();
void sleepNs(std::int64_t ns);

// The environment of this process with `set` put in and `unset` taken out.
std::vector<std::string> environmentWith(const std::map<std::string, std::string> &set,
                                         const std::vector<std::string> &unset = {});

struct SpawnSpec {
    std::vector<std::string> argv;
    std::vector<std::string> env;     // empty: this process's environment
    std::string stdoutPath;           // empty: /dev/null, unless pipeStdout
    std::string stderrPath;           // empty: /dev/null
    bool pipeStdout = false;
};

// A program started by the harness. The destructor kills what is still running, so that no
// failed measurement leaves a console or a simulator behind.
class Child {
public:
    Child() = default;
    explicit Child(const SpawnSpec &launch);
    ~Child();
    Child(Child &&other) noexcept;
    Child &operator=(Child &&other) noexcept;
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    pid_t pid() const { return m_pid; }
    std::int64_t startNs() const { return m_startNs; }
    bool running();
    // The raw wait status once it has ended.
    std::optional<int> status() const { return m_status; }

    // One line of the piped stdout, or nothing when the deadline passes first.
    std::optional<std::string> readLine(std::int64_t deadlineNs);

    // `signal`, then SIGKILL when it has not ended within `graceNs`. True when it ended by the
    // first signal (or had ended before).
    bool stop(int signal, std::int64_t graceNs);
    // Waits until it ends by itself; false at the deadline.
    bool waitUntil(std::int64_t deadlineNs);

private:
    void reap(bool block);

    pid_t m_pid = -1;
    int m_stdout = -1;
    std::string m_pending;
    std::int64_t m_startNs = 0;
    std::optional<int> m_status;
};

// Runs a program to its end; its exit code, or -1 when it did not end normally in time.
int runToEnd(const SpawnSpec &launch, std::int64_t timeoutNs);

// The CPU the process and all its threads have used so far, two ways: utime + stime of
// /proc/<pid>/stat (clock ticks, what `top` shows) and the scheduler's nanosecond run time
// of every thread (/proc/<pid>/task/*/schedstat), which a short window needs.
struct CpuSample {
    std::int64_t wallNs = 0;
    std::int64_t statNs = 0;
    std::int64_t runNs = 0;
    std::int64_t slices = 0; // times a thread was put on a CPU: about the wake-ups
    bool ok = false;
};
CpuSample sampleCpu(pid_t pid);

struct CpuShare {
    double statPercent = 0;  // of one core
    double runPercent = 0;
    double wakeupsPerSecond = 0;
    double usPerWakeup = 0;
    double seconds = 0;
};
CpuShare cpuShare(const CpuSample &from, const CpuSample &to);

// kB from /proc/<pid>/status; -1 when unreadable.
long statusKb(pid_t pid, const char *field);

// The mappings holding most of the resident memory, largest first, in kB.
std::vector<std::pair<std::string, long>> residentByMapping(pid_t pid, std::size_t count);

std::string readFile(const std::string &path);
void writeFile(const std::string &path, const std::string &text);
void makeDirs(const std::string &path);
std::string makeTempDir(const std::string &prefix);
void removeTree(const std::string &path);
// The directory of the running program.
std::string selfDir();
// The value after the option argv[i], which `i` steps over; without one, the program says so
// in one line and ends with status 2.
std::string optionValue(const char *program, int argc, char **argv, int &i);
bool isExecutable(const std::string &path);
// The path of `name` on PATH, or an empty string.
std::string findOnPath(const std::string &name);

} // namespace tilt::bench
