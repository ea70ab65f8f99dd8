/*
 * Starts the programs of a measurement, watches them and reads what they cost from /proc, with the
 * small file, folder and option helpers the benchmarks share. A Child is spawned from a SpawnSpec
 * and its pid noted in a table that the stop-signal handler walks; reap() collects its exit status
 * and takes the pid out again. running(), waitUntil() and stop() all go through reap(), so a pid
 * is waited for only once. CPU figures come from two sampleCpu() calls around a window, set
 * against each other by cpuShare(), and have to be taken while the process is still there.
 */
#include "bench/proc.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

namespace tilt::bench {

std::int64_t monoNs()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t(ts.tv_sec) * kNsPerSecond + ts.tv_nsec;
}

void sleepNs(std::int64_t ns)
{
    // A deadline already passed gives a negative difference, which clock_nanosleep would refuse as
    // invalid.
    if (ns <= 0)
        return;
    timespec ts{time_t(ns / kNsPerSecond), long(ns % kNsPerSecond)};
    // A signal cuts the sleep short and leaves the remaining time in ts, so the next turn sleeps
    // only the rest. The call returns the error itself and does not set errno.
    while (::clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) == EINTR) {
    }
}

std::vector<std::string> environmentWith(const std::map<std::string, std::string> &set,
                                         const std::vector<std::string> &unset)
{
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e) {
        const std::string entry(*e);
        const std::string name = entry.substr(0, entry.find('='));
        // A name in `set` is dropped here and added again below. Otherwise it would stand in the
        // list twice, and a program could find the old value first.
        if (set.count(name) || std::find(unset.begin(), unset.end(), name) != unset.end())
            continue;
        env.push_back(entry);
    }
    for (const auto &[name, value] : set)
        env.push_back(name + '=' + value);
    return env;
}

namespace {

// Every child still running, for the stop-signal handler: a harness ended by Ctrl-C or by a
// ctest time-out takes its X server, consoles and simulators with it.
constexpr std::size_t kMaxChildren = 64;
// 0 marks a free slot. The type is one that a signal handler may read while the main program is
// writing it.
volatile sig_atomic_t g_children[kMaxChildren] = {};

void remember(pid_t pid)
{
    for (auto &slot : g_children) {
        if (slot == 0) {
            slot = pid;
            return;
        }
    }
}

void forget(pid_t pid)
{
    for (auto &slot : g_children) {
        if (slot == pid)
            slot = 0;
    }
}

// Calls only kill and _exit, which are allowed in a signal handler; exit would run destructors and
// flush streams in the middle of whatever was interrupted. Each child's group is killed first,
// then the child itself. The status follows the shell's rule: SIGTERM, 15, gives 143.
extern "C" void onStopSignal(int signal)
{
    for (const auto &slot : g_children) {
        if (slot > 0) {
            ::kill(-pid_t(slot), SIGKILL);
            ::kill(pid_t(slot), SIGKILL);
        }
    }
    ::_exit(128 + signal);
}

// The pointers lead into the given strings, so these must stay alive and unchanged until the spawn
// has been made. The closing null is how execve finds the end of the list.
std::vector<char *> cStrings(std::vector<std::string> &strings)
{
    std::vector<char *> out;
    for (std::string &s : strings)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

} // namespace

void killChildrenOnStopSignals()
{
    struct sigaction sa{};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    for (int s : {SIGINT, SIGTERM, SIGHUP})
        ::sigaction(s, &sa, nullptr);
}

Child::Child(const SpawnSpec &launch)
{
    if (launch.argv.empty())
        throw BenchError("nothing to start");
    // Close-on-exec keeps both pipe ends out of every program started. The copy made on descriptor
    // 1 below does not inherit the flag, so the child keeps its stdout.
    int pipeFds[2] = {-1, -1};
    if (launch.pipeStdout && ::pipe2(pipeFds, O_CLOEXEC) != 0)
        throw BenchError(std::string("pipe: ") + std::strerror(errno));

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (launch.pipeStdout)
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, launch.stdoutPath.empty() ? "/dev/null" : launch.stdoutPath.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, launch.stderrPath.empty() ? "/dev/null" : launch.stderrPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Its own process group, so that a stop reaches whatever it starts itself (a wrapper).
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
    posix_spawnattr_setpgroup(&attr, 0);
    // An empty mask, so that a signal blocked in the harness does not stay blocked in the child,
    // where a SIGTERM from stop() would have no effect.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);

    std::vector<std::string> argv = launch.argv;
    std::vector<std::string> env = launch.env.empty() ? environmentWith({}) : launch.env;
    std::vector<char *> cArgv = cStrings(argv);
    std::vector<char *> cEnv = cStrings(env);
    // Taken before the spawn, so that times counted from startNs() include the loading of the
    // program.
    m_startNs = monoNs();
    const int rc = ::posix_spawnp(&m_pid, cArgv[0], &actions, &attr, cArgv.data(), cEnv.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The child holds its own copy of the write end. With this one left open, readLine() would not
    // see the end of the output when the child ends.
    if (launch.pipeStdout)
        ::close(pipeFds[1]);
    // posix_spawnp returns the error number. The destructor does not run for a constructor that
    // throws, so the read end is closed by hand here.
    if (rc != 0) {
        if (launch.pipeStdout)
            ::close(pipeFds[0]);
        m_pid = -1;
        throw BenchError("cannot start " + launch.argv[0] + ": " + std::strerror(rc));
    }
    m_stdout = launch.pipeStdout ? pipeFds[0] : -1;
    remember(m_pid);
}

Child::~Child()
{
    // running() first collects a child that has already ended, so the signal goes only to a pid
    // that is still ours. The blocking reap leaves no zombie and frees the slot in the table.
    if (m_pid > 0 && running()) {
        ::kill(m_pid, SIGKILL);
        reap(true);
    }
    if (m_stdout >= 0)
        ::close(m_stdout);
}

Child::Child(Child &&other) noexcept
{
    *this = std::move(other);
}

Child &Child::operator=(Child &&other) noexcept
{
    // By swapping, a child held here before passes to `other`, whose destructor then ends it. In
    // the move constructor this object starts out empty, so `other` is left empty.
    if (this != &other) {
        std::swap(m_pid, other.m_pid);
        std::swap(m_stdout, other.m_stdout);
        std::swap(m_pending, other.m_pending);
        std::swap(m_startNs, other.m_startNs);
        std::swap(m_status, other.m_status);
    }
    return *this;
}

void Child::reap(bool block)
{
    // Once the status is known the system may give the pid to another process, so it is not waited
    // for again.
    if (m_pid <= 0 || m_status)
        return;
    int status = 0;
    pid_t r;
    do {
        // With WNOHANG the result is 0 while the child still runs, and m_status stays unset.
        r = ::waitpid(m_pid, &status, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == m_pid) {
        m_status = status;
        forget(m_pid);
    }
}

bool Child::running()
{
    reap(false);
    return m_pid > 0 && !m_status;
}

std::optional<std::string> Child::readLine(std::int64_t deadlineNs)
{
    while (true) {
        // One read can bring several lines. They wait in m_pending and are handed out one a call,
        // before the deadline is looked at; an unfinished line stays there for the next call.
        if (const std::size_t nl = m_pending.find('\n'); nl != std::string::npos) {
            std::string line = m_pending.substr(0, nl);
            m_pending.erase(0, nl + 1);
            return line;
        }
        const std::int64_t left = deadlineNs - monoNs();
        if (m_stdout < 0 || left <= 0)
            return std::nullopt;
        pollfd p{m_stdout, POLLIN, 0};
        // One millisecond is added because the division rounds down: with 0.4 ms left the wait
        // would be 0 and the loop would spin. At most a second is waited at a time, then the
        // deadline is checked again.
        if (::poll(&p, 1, int(std::min<std::int64_t>(left / kNsPerMs + 1, 1000))) <= 0)
            continue;
        char buf[512];
        const ssize_t n = ::read(m_stdout, buf, sizeof buf);
        // End of output or a read error. A last line without a newline is not returned.
        if (n <= 0)
            return std::nullopt;
        m_pending.append(buf, std::size_t(n));
    }
}

bool Child::waitUntil(std::int64_t deadlineNs)
{
    while (running()) {
        if (monoNs() >= deadlineNs)
            return false;
        sleepNs(2 * kNsPerMs);
    }
    return true;
}

bool Child::stop(int signal, std::int64_t graceNs)
{
    if (!running())
        return true;
    ::kill(m_pid, signal);
    if (waitUntil(monoNs() + graceNs))
        return true;
    ::kill(-m_pid, SIGKILL);
    ::kill(m_pid, SIGKILL);
    // SIGKILL cannot be caught, so this wait needs no deadline of its own.
    reap(true);
    return false;
}

int runToEnd(const SpawnSpec &launch, std::int64_t timeoutNs)
{
    Child c(launch);
    if (!c.waitUntil(monoNs() + timeoutNs)) {
        c.stop(SIGKILL, kNsPerSecond);
        return -1;
    }
    // waitUntil() was true, so the child has been reaped and the status is there. An end by a
    // signal gives -1, like a time-out.
    const int status = *c.status();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

CpuSample sampleCpu(pid_t pid)
{
    CpuSample s;
    s.wallNs = monoNs();
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    // The name in parentheses may hold spaces; the fields are counted after its end.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return s;
    // Two characters on, past the parenthesis and the space, stands the process state, which is
    // field 3; hence the count from 3, with utime as field 14 and stime as 15.
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14)
            utime = std::atoll(field.c_str());
        if (i == 15) {
            stime = std::atoll(field.c_str());
            break;
        }
    }
    const long hz = ::sysconf(_SC_CLK_TCK);
    // At 100 ticks a second one tick is 10,000,000 ns, so this figure moves in steps of 10 ms.
    s.statNs = (utime + stime) * (kNsPerSecond / hz);

    const std::string taskDir = "/proc/" + std::to_string(pid) + "/task";
    if (DIR *d = ::opendir(taskDir.c_str())) {
        while (dirent *e = ::readdir(d)) {
            if (e->d_name[0] == '.')
                continue;
            std::istringstream in(readFile(taskDir + '/' + e->d_name + "/schedstat"));
            long long run = 0, wait = 0, slices = 0;
            // A thread that ends between the listing and the read gives an empty text, which fails
            // to parse and is passed over.
            if (in >> run >> wait >> slices) {
                s.runNs += run;
                s.slices += slices;
            }
        }
        ::closedir(d);
    }
    s.ok = true;
    return s;
}

// Worked through: 50 ms of run time in 1,000 slices over 10 s give 0.5 % of a core, 100 wake-ups a
// second and 50 µs for each. A sample that failed or a window without length gives all zeros.
CpuShare cpuShare(const CpuSample &from, const CpuSample &to)
{
    CpuShare c;
    const double wall = double(to.wallNs - from.wallNs);
    if (wall <= 0 || !from.ok || !to.ok)
        return c;
    c.seconds = wall / double(kNsPerSecond);
    c.statPercent = 100.0 * double(to.statNs - from.statNs) / wall;
    c.runPercent = 100.0 * double(to.runNs - from.runNs) / wall;
    const double wakeups = double(to.slices - from.slices);
    c.wakeupsPerSecond = wakeups / c.seconds;
    c.usPerWakeup = wakeups > 0 ? double(to.runNs - from.runNs) / wakeups / 1000.0 : 0;
    return c;
}

long statusKb(pid_t pid, const char *field)
{
    std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/status"));
    const std::string key = std::string(field) + ':';
    std::string line;
    while (std::getline(in, line)) {
        // The key has to stand at the start of the line, colon included, so a longer field name
        // does not match. atol skips the blanks before the number and stops at the unit.
        if (line.rfind(key, 0) == 0)
            return std::atol(line.c_str() + key.size());
    }
    return -1;
}

std::vector<std::pair<std::string, long>> residentByMapping(pid_t pid, std::size_t count)
{
    std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/smaps"));
    std::map<std::string, long> byName;
    std::string line, current;
    while (std::getline(in, line)) {
        if (line.rfind("Rss:", 0) == 0) {
            // A library is mapped in several pieces, code and data among them; they share a path
            // and are added up under it.
            byName[current] += std::atol(line.c_str() + 4);
            continue;
        }
        // A mapping's header: address range, perms, offset, dev, inode, then the path.
        if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < 17) {
            std::istringstream h(line);
            std::string range, perms, offset, dev, inode, path;
            h >> range >> perms >> offset >> dev >> inode;
            std::getline(h, path);
            path.erase(0, path.find_first_not_of(' '));
            current = path.empty() ? "[anonymous]" : path;
        }
    }
    std::vector<std::pair<std::string, long>> out(byName.begin(), byName.end());
    std::sort(out.begin(), out.end(), [](const auto &a, const auto &b) { return a.second > b.second; });
    if (out.size() > count)
        out.resize(count);
    return out;
}

// Reads to the end without asking for the size, since files in /proc report 0. A file that cannot
// be opened gives an empty string, which the callers above take as no data.
std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out)
        throw BenchError("cannot write " + path);
}

void makeDirs(const std::string &path)
{
    // Starting at 1 keeps the leading slash from giving an empty name: "/a/b" makes "/a", then
    // "/a/b". A folder that is already there is passed over.
    for (std::size_t i = 1; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') {
            const std::string part = path.substr(0, i);
            if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
                throw BenchError("cannot make " + part + ": " + std::strerror(errno));
        }
    }
}

std::string makeTempDir(const std::string &prefix)
{
    const char *tmp = std::getenv("TMPDIR");
    // mkdtemp puts the unique name in place of the six X in this very string.
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + '/' + prefix + "XXXXXX";
    if (!::mkdtemp(pattern.data()))
        throw BenchError("cannot make a temporary folder: " + std::string(std::strerror(errno)));
    return pattern;
}

// Goes depth first, because a folder can be removed only once it is empty, and does not follow
// symbolic links: the link goes, its target stays.
void removeTree(const std::string &path)
{
    if (path.empty())
        return;
    ::nftw(path.c_str(), [](const char *p, const struct stat *, int, FTW *) { return ::remove(p); }, 16,
           FTW_DEPTH | FTW_PHYS);
}

std::string selfDir()
{
    char buf[4096] = {};
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return ".";
    // readlink writes no closing zero, so the length comes from its result.
    std::string p(buf, std::size_t(n));
    return p.substr(0, p.rfind('/'));
}

std::string optionValue(const char *program, int argc, char **argv, int &i)
{
    if (i + 1 >= argc) {
        std::fprintf(stderr, "%s: %s: expected a value\n", program, argv[i]);
        std::exit(2);
    }
    return argv[++i];
}

bool isExecutable(const std::string &path)
{
    return ::access(path.c_str(), X_OK) == 0;
}

std::string findOnPath(const std::string &name)
{
    const char *path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        // An empty entry in PATH stands for the current directory.
        const std::string candidate = (dir.empty() ? "." : dir) + '/' + name;
        if (isExecutable(candidate))
            return candidate;
    }
    return {};
}

} // namespace tilt::bench
