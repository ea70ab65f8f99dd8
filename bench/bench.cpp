// tilt-bench: the console's throughput, loss, latency, cost and start-up, measured on the real
// program against the simulated sensor. See bench/README.md for what each figure means.
//
// The console runs as its own process in a window on a private X server and is clicked with
// real X input, so that its CPU time and memory are its own. The sensor is tilt-sensor-sim on a
// pseudo-terminal linked as COM1 in a HOME of the run's own; the log is followed with inotify.
#include "app/layout.h"
#include "bench/proc.h"
#include "bench/records.h"
#include "bench/xserver.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <optional>
#include <poll.h>
#include <sched.h>
#include <set>
#include <sstream>
#include <stdlib.h>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

using namespace tilt;
using namespace tilt::bench;

namespace {

// Both measured programs write this file in the run's HOME: the floor program is handed the path
// with --log, while the watch looks for the console's log under the same name, so it must equal
// the name the console uses.
constexpr char kLogName[] = "倾角数据记录.txt";
// Clicks before the window is mapped and drawn would be lost.
constexpr std::int64_t kSettleAfterMapNs = 300 * kNsPerMs;
constexpr std::int64_t kStopGraceNs = 10 * kNsPerSecond;
// Speeds 1..5 of the sensor: frames per second.
constexpr double kSpeedHz[] = {2, 5, 10, 20, 40};
// Indexed by speed - 1, as are kSpeedHz and kSpeedButton, so the three tables must stay in step:
// speed 3 is 10 frames/s, code 0x03 for the floor program and the button sudu3 for the console.
constexpr std::uint8_t kSpeedCode[] = {0x01, 0x02, 0x03, 0x04, 0x05};
const char *const kSpeedButton[] = {"sudu1", "sudu2", "sudu3", "sudu4", "sudu5"};

// One line-limit run as --limit describes it: "22f:5000" becomes periodMs 22, frames 5000 and
// framePaced true. parseOptions refuses a period below 16 ms and a count of 0.
struct LimitCase {
    int periodMs = 22;
    std::uint64_t frames = 10000;
    bool framePaced = false; // each frame in one write: no pause inside a frame can happen
};

// The defaults here are those of a full run; parseOptions replaces what the command line names and
// --smoke shrinks the rest. The same counts are quoted in the text of usage(), so a default
// changed here has to be changed there too.
struct Options {
    std::string binDir;
    bool smoke = false;
    // The first entry has a second role: floorLimit() and lineCheck() take their period from it,
    // so that the floor program and the bare line are measured at the same pace as the first
    // console run.
    std::vector<LimitCase> limits = {{22, 10000}, {21, 10000}, {20, 1000}, {22, 5000, true}};
    double speedSeconds = 30;
    std::uint64_t floorFrames = 3000;
    double idleSeconds = 30;
    int starts = 10;
    double soakMinutes = 0;
    // The trend window closed and open, side by side: pairs of runs at the line limit.
    int trendPairs = 2;
    std::uint64_t trendFrames = 3000;
    // Without monitoring rules and with three on each of ΔX, ΔY and the resultant, in turn.
    int alarmPairs = 3;
    std::uint64_t alarmFrames = 3000;
    // Line-limit runs through a USB adapter's latency timer of each length, a run with every
    // core busy, a run with the trend window's save dialog opened again and again.
    std::vector<int> usbLatenciesMs = {1, 4, 8, 16, 32};
    std::uint64_t usbFrames = 1000;
    std::uint64_t busyFrames = 1000;
    int dialogs = 10;
    std::uint64_t dialogFrames = 1000;
    // tilt-record polling 1, 3 and 8 sensors at --interval-ms 0, clean and at 16 ms.
    double pollingSeconds = 20;
    std::vector<std::string> wrap;
    std::map<std::string, std::string> consoleEnv;
    std::set<std::string> only;
    std::string keepDir;
    std::string outPath;

    // With an empty `only` every part but the soak runs; otherwise the named ones do. The names
    // are compared as plain text, so a misspelt one in --only matches no part and is not reported.
    bool wants(const std::string &part) const
    {
        // A soak needs its length as well: "--only soak" without --soak leaves soakMinutes at 0
        // and runs nothing.
        if (part == "soak")
            return soakMinutes > 0 && (only.empty() || only.count(part));
        return only.empty() || only.count(part);
    }
};

// Ends the process: help that was asked for goes to stdout with code 0, a wrong command line puts
// the same text on stderr with code 2.
[[noreturn]] void usage(int code)
{
    std::fputs(
        "usage: tilt-bench [options]\n"
        "  --bin DIR          where tilt-console, tilt-sensor-sim and tilt-floor are\n"
        "                     (default: beside tilt-bench)\n"
        "  --smoke            a short run of every part (about 50 frames), for CI\n"
        "  --limit P:N,...    line-limit runs: frames every P ms, N frames each; Pf for\n"
        "                     frames written whole (default 22:10000,21:10000,20:1000,22f:5000)\n"
        "  --speed-seconds S  length of each of the five speed runs (default 30)\n"
        "  --floor-frames N   frames of the floor program's line-limit run (default 3000)\n"
        "  --idle-seconds S   length of the idle measurements (default 30)\n"
        "  --starts N         start-ups to time (default 10)\n"
        "  --soak MINUTES     also a soak at the line limit (22 ms) this long\n"
        "  --trend-pairs K    pairs of line-limit runs with the trend window closed and open,\n"
        "                     each byte-paced, then one pair with whole frames (default 2)\n"
        "  --trend-frames N   frames of each of those runs (default 3000)\n"
        "  --alarm-pairs K    pairs of line-limit runs without and with monitoring rules\n"
        "                     (a warning, an alarm and a rate level on each of ΔX, ΔY and\n"
        "                     the resultant, never reached; default 3)\n"
        "  --alarm-frames N   frames of each of those runs (default 3000)\n"
        "  --usb-frames N     frames of each run through a USB adapter's latency timer of 1, 4,\n"
        "                     8, 16 and 32 ms at the line limit (default 1000)\n"
        "  --busy-frames N    frames of the line-limit run with every core busy (stress-ng;\n"
        "                     default 1000)\n"
        "  --dialogs K        times the trend window's save dialog is opened during a line-limit\n"
        "                     run, each held open 1 s (default 10)\n"
        "  --polling-seconds S  length of each tilt-record polling run (default 20)\n"
        "  --only LIST        some of: startup,speeds,limit,floor,line,idle,soak,trend,alarms,\n"
        "                     usb,busy,dialog,polling\n"
        "  --wrap CMD         start the console under CMD (e.g. valgrind --tool=callgrind)\n"
        "  --console-env N=V  put N=V into the console's environment (for experiments)\n"
        "  --keep DIR         keep every run's files (traces, stats, logs) under DIR\n"
        "  --out FILE         also write the tables to FILE\n",
        code == 0 ? stdout : stderr);
    std::exit(code);
}

// Empty parts are dropped, so "22:50,,21:50" gives two entries and a doubled space in --wrap adds
// no empty argument. An empty string gives an empty list.
std::vector<std::string> split(const std::string &s, char sep)
{
    std::vector<std::string> out;
    std::istringstream in(s);
    std::string part;
    while (std::getline(in, part, sep)) {
        if (!part.empty())
            out.push_back(part);
    }
    return out;
}

// Reads the arguments from left to right, a later one replacing an earlier one of the same name
// (--only and --console-env add up instead). The smoke values and the range check come after the
// loop, so the order of the options does not matter to them.
Options parseOptions(int argc, char **argv)
{
    Options o;
    o.binDir = selfDir();
    bool limitsGiven = false, speedGiven = false, floorGiven = false, idleGiven = false, startsGiven = false;
    bool trendGiven = false;
    bool alarmGiven = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the argument after the current option and moves i on to it, so that the loop does
        // not read it as an option of its own; an option at the very end without its value ends in
        // usage(2).
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                usage(2);
            return argv[++i];
        };
        if (a == "--help" || a == "-h")
            usage(0);
        else if (a == "--bin")
            o.binDir = value();
        else if (a == "--smoke")
            o.smoke = true;
        else if (a == "--limit") {
            // The given list replaces the default runs instead of adding to them.
            o.limits.clear();
            for (const std::string &c : split(value(), ',')) {
                const std::size_t colon = c.find(':');
                if (colon == std::string::npos)
                    usage(2);
                const std::string period = c.substr(0, colon);
                // For "22f:5000" `period` is "22f": atoi stops at the letter and gives 22, and the
                // last character sets framePaced. The count is read from just behind the colon.
                o.limits.push_back({std::atoi(period.c_str()), std::strtoull(c.c_str() + colon + 1, nullptr, 10),
                                    period.back() == 'f'});
            }
            limitsGiven = true;
        } else if (a == "--speed-seconds") {
            o.speedSeconds = std::atof(value().c_str());
            speedGiven = true;
        } else if (a == "--floor-frames") {
            o.floorFrames = std::strtoull(value().c_str(), nullptr, 10);
            floorGiven = true;
        } else if (a == "--idle-seconds") {
            o.idleSeconds = std::atof(value().c_str());
            idleGiven = true;
        } else if (a == "--starts") {
            o.starts = std::atoi(value().c_str());
            startsGiven = true;
        } else if (a == "--soak")
            o.soakMinutes = std::atof(value().c_str());
        else if (a == "--trend-pairs") {
            o.trendPairs = std::atoi(value().c_str());
            trendGiven = true;
        } else if (a == "--trend-frames") {
            o.trendFrames = std::strtoull(value().c_str(), nullptr, 10);
            trendGiven = true;
        } else if (a == "--alarm-pairs") {
            o.alarmPairs = std::atoi(value().c_str());
            alarmGiven = true;
        } else if (a == "--alarm-frames") {
            o.alarmFrames = std::strtoull(value().c_str(), nullptr, 10);
            alarmGiven = true;
        }
        else if (a == "--usb-frames")
            o.usbFrames = std::strtoull(value().c_str(), nullptr, 10);
        else if (a == "--busy-frames")
            o.busyFrames = std::strtoull(value().c_str(), nullptr, 10);
        else if (a == "--dialogs")
            o.dialogs = std::atoi(value().c_str());
        else if (a == "--polling-seconds")
            o.pollingSeconds = std::atof(value().c_str());
        else if (a == "--only") {
            for (const std::string &p : split(value(), ','))
                o.only.insert(p);
        } else if (a == "--wrap")
            o.wrap = split(value(), ' ');
        else if (a == "--console-env") {
            const std::string kv = value();
            const std::size_t eq = kv.find('=');
            if (eq == std::string::npos)
                usage(2);
            o.consoleEnv[kv.substr(0, eq)] = kv.substr(eq + 1);
        } else if (a == "--keep")
            o.keepDir = value();
        else if (a == "--out")
            o.outPath = value();
        else
            usage(2);
    }
    // Shrinks just what was not given by hand, so "--smoke --starts 5" times five start-ups while
    // the line-limit run stays at 50 frames.
    if (o.smoke) {
        if (!limitsGiven)
            o.limits = {{22, 50}};
        if (!speedGiven)
            o.speedSeconds = 1;
        if (!floorGiven)
            o.floorFrames = 50;
        if (!idleGiven)
            o.idleSeconds = 1;
        if (!startsGiven)
            o.starts = 2;
        // One flag stands for both trend options: "--smoke --trend-frames 200" keeps the default
        // two pairs as well. The alarm options below work the same way.
        if (!trendGiven) {
            o.trendPairs = 1;
            o.trendFrames = 50;
        }
        if (!alarmGiven) {
            o.alarmPairs = 1;
            o.alarmFrames = 50;
        }
        o.usbLatenciesMs = {16};
        o.usbFrames = 30;
        o.busyFrames = 30;
        o.dialogs = 1;
        o.dialogFrames = 60;
        o.pollingSeconds = 1.5;
    }
    // Text that is no number reads as 0 in atoi and strtoull, so this range check refuses that
    // too.
    for (const LimitCase &l : o.limits) {
        if (l.periodMs < 16 || l.frames == 0)
            usage(2);
    }
    return o;
}

// The attribute lets the compiler check the arguments against the format text, which plain
// variadic functions do not get.
std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Holds at most 511 bytes; vsnprintf cuts off what goes beyond. The longest table headings
// therefore go straight to line() in tables(), and a row with many columns or a long label has to
// stay within the limit.
std::string format(const char *fmt, ...)
{
    char buf[512];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, args);
    va_end(args);
    return buf;
}

// ---------------------------------------------------------------------------------------------

// Three rules on each of ΔX, ΔY and the resultant of the simulated sensor (COM1, address 2),
// at levels its readings never reach: the rules are judged at every reading, nothing is raised.
// The silence rule is left at its default.
constexpr const char *kMonitorRules = "[sensor COM1 2]\n"
                                      "reference = 0.0000, 0.0000\n"
                                      "x.warning = 80\nx.alarm = 85\nx.rate = 50\nx.rate.window = 600\n"
                                      "y.warning = 80\ny.alarm = 85\ny.rate = 50\ny.rate.window = 600\n"
                                      "tilt.warning = 80\ntilt.alarm = 85\ntilt.rate = 50\ntilt.rate.window = 600\n";

// One run's folder: a HOME with the console's configuration folder, and the simulator's files.
struct RunDir {
    // Root of everything the run writes. Nothing removes it by itself: each run calls removeTree
    // at its end unless the files are kept, so after a BenchError the folder is still there with
    // the error files that the message may point to.
    std::string dir;
    std::string home;
    std::string portLink;
    std::string trace;
    std::string stats;
    std::string runtime;

    // Makes the folders before any program starts. `name` becomes part of the path, so two runs of
    // one benchmark need different names when --keep is given.
    explicit RunDir(const std::string &name, const std::string &keepDir)
    {
        if (keepDir.empty()) {
            dir = makeTempDir("tilt-bench-" + name + '-');
        } else {
            // A kept folder of the same name is emptied first; otherwise the trace, stats or log
            // of an earlier run would be read as this one's.
            dir = keepDir + '/' + name;
            removeTree(dir);
            makeDirs(dir);
        }
        home = dir + "/home";
        // Only the folder above the link is made here. The link itself comes from the simulator
        // (--link), or from startup(), which plays the port itself.
        portLink = home + "/.config/tilt-console/ports/COM1";
        trace = dir + "/trace.txt";
        stats = dir + "/stats.txt";
        runtime = dir + "/runtime";
        makeDirs(home + "/.config/tilt-console/ports");
        makeDirs(runtime);
    }
};

// Runs the parts and gathers their results. Each part method starts the programs it needs in a
// RunDir of its own, appends to one of the result vectors, and tables() turns whatever was
// gathered into text. Trouble has two grades: fail() notes it and lets the next part run, while a
// thrown BenchError ends the whole benchmark in main, before any table is printed.
class Bench {
public:
    explicit Bench(Options options);

    void startup();
    void speeds();
    void limit();
    void floorLimit();
    void idle();
    void soak();
    void lineCheck();
    void trend();
    void alarms();
    void usb();
    void busy();
    void dialog();
    void polling();

    std::string tables() const;
    bool failed() const { return !m_failures.empty(); }
    const std::vector<std::string> &failures() const { return m_failures; }

private:
    enum class Program { Console, Floor };

    // What runStream() measured. Memory fields at -1 mean not read, and mb() prints them as "-".
    // The label is more than a caption: tables() picks runs for its comparisons by words in it.
    struct StreamResult {
        std::string label;
        Program program = Program::Console;
        double rateHz = 0;
        std::uint64_t sent = 0;
        std::size_t logged = 0;
        std::size_t badLines = 0;
        Matching matching;
        Percentiles latency;
        CpuShare cpu;
        CpuShare xvfb;
        long hwmKb = -1;
        // Filled for the first console run that has a period, see m_mappingsTaken; empty for the
        // others.
        std::vector<std::pair<std::string, long>> topMappings;
        // Soak: CPU of the first and last minute, resident memory then.
        CpuShare firstMinute, lastMinute;
        long rssStartKb = -1, rssEndKb = -1;
    };

    struct IdleResult {
        Program program = Program::Console;
        CpuShare cpu;
        CpuShare xvfb;
        long hwmKb = -1;
        bool ok = false;
    };

    // Times count from the process's start. A start whose window did not show gets no entry, so
    // the table can hold fewer starts than were asked for.
    struct StartResult {
        double shownMs = 0;
        double portOpenMs = -1;  // -1: not seen open
        bool portOpenAtShown = false;
    };

    // Describes one streaming run. The part methods fill it by position up to rateHz, so those
    // seven fields must keep their order; further settings belong behind them with a default, and
    // are then set by name.
    struct Stream {
        Program program;
        std::string label;
        std::optional<int> speed;     // 1..5: clicked before continuous output
        std::optional<int> periodMs;  // replaces the speed's period
        bool framePaced;
        std::uint64_t frames;
        // Printed in the table, and without periodMs also the base of the run's deadline.
        double rateHz;
        double soakMinutes = 0;
        bool trendWindow = false; // F2 once the stream runs: measured with the trend window open
        bool rules = false;       // a monitoring file with rules for the simulated sensor
        std::optional<int> usbLatencyMs = std::nullopt; // the simulator hands the bytes over as such an adapter
        bool busy = false;        // stress-ng on every core during the run
        int saveDialogs = 0;      // with the trend window: its save dialog opened this often
    };

    // One tilt-record run. `sent` counts the replies in the simulator's trace; the numbers at -1
    // come from the recorder's closing line and stay so when it is not found.
    struct PollResult {
        int sensors = 0;
        std::optional<int> usbLatencyMs;
        double seconds = 0;
        std::uint64_t sent = 0;
        long long recorded = -1;
        long long noAnswer = -1;
        long long dropped = -1;
    };
    std::vector<PollResult> m_polls;
    // The runs of usb(), busy() and dialog(), which share one table; lineCheck()'s results are in
    // m_line.
    std::vector<StreamResult> m_line2;

    StreamResult runStream(const Stream &s);
    IdleResult runIdle(Program program);

    Child startSim(const RunDir &run, std::vector<std::string> extra);
    Child startConsole(const RunDir &run);
    Child startFloor(const RunDir &run, const std::vector<std::uint8_t> &sends);
    // stress-ng with a CPU worker on every core this process may use, for up to `seconds`.
    Child startLoad(std::uint64_t seconds);
    std::uint32_t showWindow(const Child &console);
    // Clicks `button` until the simulator has counted `commandsAfter` commands, following the
    // log meanwhile so that a record written at once is timed when it is written.
    void clickUntilHeard(std::uint32_t window, const char *button, const RunDir &run, std::uint64_t commandsAfter,
                         LogWatch &watch);
    void fail(const std::string &what);
    std::string program(const char *name) const { return m_options.binDir + '/' + name; }

    Options m_options;
    // Empty until the constructor's last step, after its checks; from then on the methods use it
    // without asking.
    std::optional<XServer> m_x;
    std::vector<StreamResult> m_streams;
    std::vector<IdleResult> m_idle;
    std::vector<StartResult> m_starts;
    std::vector<StreamResult> m_soak;
    std::vector<StreamResult> m_trend;
    std::vector<StreamResult> m_alarms;
    struct LineResult {
        int periodMs = 0;
        std::map<std::string, std::string> values;
    };
    std::vector<LineResult> m_line;
    std::vector<std::string> m_failures;
    bool m_mappingsTaken = false;
};

Bench::Bench(Options options) : m_options(std::move(options))
{
    // Checked before anything starts, so that a missing program is not found out an hour into the
    // run. tilt-record is not on the list: polling() looks for it and gives up its own part alone.
    for (const char *p : {"tilt-console", "tilt-sensor-sim", "tilt-floor", "tilt-linecheck"}) {
        if (!isExecutable(program(p)))
            throw BenchError(program(p) + " is missing: build it first");
    }
    if (!m_options.keepDir.empty())
        makeDirs(m_options.keepDir);
    m_x.emplace();
}

// Reports at once, as the tables may be hours away, and keeps the text: one entry is enough to
// turn the exit code into 1.
void Bench::fail(const std::string &what)
{
    std::fprintf(stderr, "tilt-bench: %s\n", what.c_str());
    m_failures.push_back(what);
}

// Returns when the simulator has said that its link is in place, so the program started next finds
// its port. Callers must keep the returned Child for as long as the line is needed.
Child Bench::startSim(const RunDir &run, std::vector<std::string> extra)
{
    SpawnSpec launch;
    launch.argv = {program("tilt-sensor-sim"), "--link", run.portLink, "--trace", run.trace, "--stats", run.stats,
                 "--idle-exit", "0", "--pace", "byte"};
    // The caller's arguments go last: for whole frames runStream() passes a second "--pace", which
    // has to count over the "byte" above.
    launch.argv.insert(launch.argv.end(), extra.begin(), extra.end());
    launch.pipeStdout = true;
    launch.stderrPath = run.dir + "/sim.err";
    Child sim(launch);
    // The first line is the terminal's path, printed once the link is in place.
    if (!sim.readLine(monoNs() + 20 * kNsPerSecond))
        throw BenchError("tilt-sensor-sim did not start; see " + launch.stderrPath);
    return sim;
}

// Does not wait for the window; showWindow() does that, or startup(), which has to look at the
// port meanwhile.
Child Bench::startConsole(const RunDir &run)
{
    SpawnSpec launch;
    // The wrapper goes first: with --wrap "valgrind --tool=callgrind" the command is valgrind,
    // --tool=callgrind, tilt-console. Without it the list is empty and the console is the command.
    launch.argv = m_options.wrap;
    launch.argv.push_back(program("tilt-console"));
    std::map<std::string, std::string> env = m_options.consoleEnv;
    // insert() leaves keys alone that are already there, so a value from --console-env wins over
    // the harness's own: "LC_ALL=C" given by hand is not replaced by C.UTF-8.
    env.insert({{"HOME", run.home},
                {"DISPLAY", m_x->display()},
                {"QT_QPA_PLATFORM", "xcb"},
                {"XDG_RUNTIME_DIR", run.runtime},
                {"LC_ALL", "C.UTF-8"}});
    // XDG_CONFIG_HOME goes before HOME/.config by the XDG convention, so a value from the user's
    // session would lead the console away from the run's own folder.
    launch.env = environmentWith(env, {"XDG_CONFIG_HOME", "WAYLAND_DISPLAY"});
    launch.stderrPath = run.dir + "/console.err";
    return Child(launch);
}

// The floor program has no buttons: what the console is told by clicks it gets as codes on its
// command line, in the order of `sends`.
Child Bench::startFloor(const RunDir &run, const std::vector<std::uint8_t> &sends)
{
    SpawnSpec launch;
    launch.argv = {program("tilt-floor"), "--device", run.portLink, "--log", run.home + '/' + kLogName};
    // The codes are written in decimal: {0x03, 0xA1} becomes "--send 3 --send 161".
    for (std::uint8_t code : sends) {
        launch.argv.push_back("--send");
        launch.argv.push_back(std::to_string(code));
    }
    // Only when the files are kept: the block list costs the floor a little.
    if (!m_options.keepDir.empty())
        launch.argv.insert(launch.argv.end(), {"--blocks", run.dir + "/blocks.txt"});
    launch.stderrPath = run.dir + "/floor.err";
    return Child(launch);
}

// Throws when stress-ng is missing or ends at once, since a run without the load would be reported
// as one with every core busy.
Child Bench::startLoad(std::uint64_t seconds)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    // Counts the cores of this process's affinity mask, not those of the machine: under taskset
    // with two cores two workers fill them. One worker is the fallback when the mask cannot be
    // read.
    const int cores = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    std::string stress;
    // Searches PATH by hand; the first hit stays, as later folders are skipped once `stress` is
    // set.
    for (const std::string &dir : split(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin", ':'))
        if (stress.empty() && isExecutable(dir + "/stress-ng"))
            stress = dir + "/stress-ng";
    if (stress.empty())
        throw BenchError("stress-ng is not installed (scripts/setup installs it)");
    SpawnSpec launch;
    // The time limit makes the load end by itself should the harness not get to stop it.
    launch.argv = {stress, "--cpu", std::to_string(cores), "--timeout", std::to_string(seconds) + "s", "--quiet"};
    Child load(launch);
    sleepNs(500 * kNsPerMs); // its workers are running
    if (!load.running())
        throw BenchError("stress-ng did not run (scripts/setup installs it)");
    return load;
}

// Gives the window that the clicks go to, after it has had time to draw. Throws instead of calling
// fail(), as no later step can do without the window.
std::uint32_t Bench::showWindow(const Child &console)
{
    // Ten minutes under --wrap, because a console under a tool such as valgrind starts many times
    // slower.
    const std::int64_t limit = (m_options.wrap.empty() ? 60 : 600) * kNsPerSecond;
    const XServer::Mapped m = m_x->waitForWindow(console.pid(), monoNs() + limit);
    if (!m.window)
        throw BenchError("the console's window did not show");
    sleepNs(kSettleAfterMapNs);
    return m.window;
}

// `commandsAfter` is the simulator's total since its start, not the number of new commands, so the
// caller has to count along. Up to five clicks are made with three seconds for each to be counted,
// then a BenchError ends the benchmark.
void Bench::clickUntilHeard(std::uint32_t window, const char *button, const RunDir &run, std::uint64_t commandsAfter,
                            LogWatch &watch)
{
    // `button` has to name a control of the console's layout, whose position is read straight
    // away.
    const ControlSpec *c = findControl(button);
    // The middle of the control, from its left edge and half its width: 60 pixels wide from pixel
    // 100 on, it is clicked at 130.
    const int x = twipsToPixels(c->left) + twipsToPixels(c->width) / 2;
    const int y = twipsToPixels(c->top) + twipsToPixels(c->height) / 2;
    // A click can be lost while the window is still settling on a slow machine; the simulator's
    // command count tells whether the frame arrived. Repeating these buttons is harmless.
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (!m_x->click(window, x, y, [&watch] { watch.wait(2 * kNsPerMs); }))
            throw BenchError(std::string("xdotool could not click ") + button);
        const std::int64_t until = monoNs() + 3 * kNsPerSecond;
        while (monoNs() < until) {
            // The stats file is read anew each time. A count beyond the wanted one is accepted
            // too, as an earlier click may have arrived late.
            if (readStats(run.stats)["commands"] >= commandsAfter)
                return;
            watch.wait(10 * kNsPerMs);
        }
    }
    throw BenchError(std::string("the click on ") + button + " never reached the sensor");
}

// One measured stream from start to result. The simulator and the log watch are up before the
// program; the program is then told to stream, by clicks or by codes; the loop follows the log
// until the frames are in or time is up; and after everything has stopped, the simulator's trace
// is matched with the records seen. CPU and memory are read from the live process, loss and
// latency from the two lists afterwards.
Bench::StreamResult Bench::runStream(const Stream &s)
{
    std::fprintf(stderr, "tilt-bench: %s, %s: %llu frames\n", s.program == Program::Console ? "console" : "floor",
                 s.label.c_str(), static_cast<unsigned long long>(s.frames));
    // The label makes the folder's name: "every 22 ms, whole frames" becomes
    // "console-every-22-ms--whole-frames". Runs of one program therefore need different labels, or
    // with --keep the later one empties the earlier one's folder.
    std::string dirName = (s.program == Program::Console ? "console-" : "floor-") + s.label;
    std::replace(dirName.begin(), dirName.end(), ' ', '-');
    std::replace(dirName.begin(), dirName.end(), ',', '-');
    RunDir run(dirName, m_options.keepDir);
    std::vector<std::string> simArgs = {"--max-frames", std::to_string(s.frames)};
    if (s.periodMs)
        simArgs.insert(simArgs.end(), {"--period-ms", std::to_string(*s.periodMs)});
    if (s.framePaced)
        simArgs.insert(simArgs.end(), {"--pace", "frame"});
    if (s.usbLatencyMs)
        simArgs.insert(simArgs.end(), {"--usb-latency", std::to_string(*s.usbLatencyMs)});
    std::optional<Child> load;
    // The load gets the stream's nominal length plus a minute for the start-up and the clicks:
    // 1000 frames give 1000 * 22 / 1000 + 60 = 82 s. It is stopped earlier when the run ends.
    if (s.busy)
        load = startLoad(s.frames * 22 / 1000 + 60);
    // Written before the console starts, so that the rules are in force from the first reading on.
    if (s.rules)
        writeFile(run.home + "/.config/tilt-console/monitor.ini", kMonitorRules);
    Child sim = startSim(run, simArgs);
    // Made before the program starts, so that the first record is already watched for.
    LogWatch watch(run.home, kLogName);

    Child prog;
    if (s.program == Program::Console) {
        prog = startConsole(run);
        const std::uint32_t window = showWindow(prog);
        // Running total for clickUntilHeard: with a speed, its button waits for command 1 and
        // LX_shuchu for 2; without one, LX_shuchu waits for 1.
        std::uint64_t commands = 0;
        if (s.speed)
            clickUntilHeard(window, kSpeedButton[*s.speed - 1], run, ++commands, watch);
        clickUntilHeard(window, "LX_shuchu", run, ++commands, watch);
        if (s.trendWindow) {
            // As an operator opens it: F2 in the console's window, during the stream.
            if (!m_x->key("F2", [&watch] { watch.wait(2 * kNsPerMs); }))
                throw BenchError("xdotool could not press F2");
            const XServer::Mapped trend =
                m_x->waitForWindow(prog.pid(), monoNs() + 30 * kNsPerSecond, [&watch] { watch.wait(0); });
            if (!trend.window)
                throw BenchError("the trend window did not show after F2");
            // The stream runs meanwhile: its records are followed as they come.
            const auto follow = [&watch](std::int64_t ns) {
                // Waits while still taking in the log. After a plain sleep the records written
                // meanwhile would be stamped at its end, and the harness's own pause would show up
                // as the console's latency.
                for (const std::int64_t until = monoNs() + ns; monoNs() < until;)
                    watch.wait(2 * kNsPerMs);
            };
            follow(kSettleAfterMapNs);
            // The save dialog, as an operator opens it (Ctrl+E in the trend window), held open a
            // second each time while the frames come, then closed with Escape.
            const auto press = [&](std::uint32_t in, const char *key) {
                // Takes the window as an argument because the two keys go to different ones:
                // Ctrl+E to the trend window, Escape to the dialog.
                if (!m_x->keyIn(in, key, [&watch] { watch.wait(2 * kNsPerMs); }))
                    throw BenchError(std::string("xdotool could not press ") + key);
            };
            // A round takes at least 1.5 s, so the default ten need 15 s and more, while the
            // default 1000 frames at 22 ms last 22 s. More dialogs need more frames, or the later
            // ones open after the stream has ended.
            for (int i = 0; i < s.saveDialogs; ++i) {
                press(trend.window, "ctrl+e");
                const XServer::Mapped dialog =
                    m_x->waitForWindow(prog.pid(), monoNs() + 30 * kNsPerSecond, [&watch] { watch.wait(0); });
                if (!dialog.window)
                    throw BenchError("the save dialog did not show after Ctrl+E");
                follow(kNsPerSecond);
                press(dialog.window, "Escape");
                follow(500 * kNsPerMs);
            }
        }
    } else {
        std::vector<std::uint8_t> sends;
        if (s.speed)
            sends.push_back(kSpeedCode[*s.speed - 1]);
        // Comes after the speed code, as the click on LX_shuchu comes after the one on the speed
        // button.
        sends.push_back(0xA1);
        prog = startFloor(run, sends);
    }
    const pid_t pid = prog.pid();
    // The CPU share counts from here, with start-up, clicks and the opening of windows and dialogs
    // left out. Loss and latency do cover that time, since they are taken from the whole trace and
    // log.
    const CpuSample cpu0 = sampleCpu(pid);
    const CpuSample x0 = sampleCpu(m_x->pid());

    StreamResult r;
    r.label = s.label;
    r.program = s.program;
    r.rateHz = s.rateHz;
    // The run ends when the simulator has sent its frames and the log has them all, or has
    // taken nothing more for a while after the last one.
    const double periodS = s.periodMs ? *s.periodMs / 1000.0 : 1.0 / s.rateHz;
    // Twice the nominal length and 30 s more: 10000 frames every 22 ms take 220 s, so the run is
    // given up after 470 s.
    const std::int64_t deadline = monoNs() + std::int64_t((double(s.frames) * periodS * 2 + 30) * double(kNsPerSecond));
    std::optional<std::int64_t> sentAt;
    std::int64_t lastStatsNs = 0;
    CpuSample cpu1, x1;
    CpuSample minuteMark = cpu0;
    std::int64_t nextMinuteNs = cpu0.wallNs + 60 * kNsPerSecond;
    std::vector<CpuSample> minutes;
    if (s.soakMinutes > 0)
        r.rssStartKb = statusKb(pid, "VmRSS");
    while (true) {
        // Sleeps until the log grows, 20 ms at the longest, so that the checks below also run
        // while nothing is logged.
        const bool grew = watch.wait(20 * kNsPerMs);
        const std::int64_t now = monoNs();
        // The last record is in: the samples are taken at once, before any idle time thins out the
        // CPU share.
        if (grew && watch.records().size() >= s.frames) {
            cpu1 = sampleCpu(pid);
            x1 = sampleCpu(m_x->pid());
            break;
        }
        if (!prog.running()) {
            fail(s.label + ": the program ended during the run");
            break;
        }
        // Soak only: a sample at each full minute, of which the first and the last whole minute
        // are reported, to show whether the cost creeps up.
        if (s.soakMinutes > 0 && now >= nextMinuteNs) {
            const CpuSample m = sampleCpu(pid);
            if (minutes.empty())
                r.firstMinute = cpuShare(minuteMark, m);
            minutes.push_back(m);
            minuteMark = m;
            // Steps from the planned time and not from `now`, so a late look does not push all
            // later marks back.
            nextMinuteNs += 60 * kNsPerSecond;
        }
        // Looks at the stats file at most every 100 ms, and no more once the simulator is done, to
        // keep the harness's own load small.
        if (!sentAt && now - lastStatsNs >= 100 * kNsPerMs) {
            lastStatsNs = now;
            auto stats = readStats(run.stats);
            // Frames the simulator dropped count as dealt with; without them a run with a single
            // drop would wait for its deadline.
            if (stats["frames"] + stats["dropped"] >= s.frames)
                sentAt = now;
        }
        // The way out for a run with lost frames: the count above is not reached, so it ends 1.5 s
        // after the simulator was seen to be done. The CPU share then takes in that quiet tail.
        if ((sentAt && now - *sentAt > 1500 * kNsPerMs) || now > deadline) {
            cpu1 = sampleCpu(pid);
            x1 = sampleCpu(m_x->pid());
            break;
        }
    }
    r.cpu = cpuShare(cpu0, cpu1);
    r.xvfb = cpuShare(x0, x1);
    // The peak is read while the process is still there; its /proc entry goes with it.
    r.hwmKb = statusKb(pid, "VmHWM");
    if (s.soakMinutes > 0) {
        r.rssEndKb = statusKb(pid, "VmRSS");
        // The last whole minute lies between the last two marks: a soak of 3.5 min has marks at 1,
        // 2 and 3, so minute 3 is reported and the last 30 s are not. With fewer than two marks
        // the field keeps its defaults.
        if (minutes.size() >= 2)
            r.lastMinute = cpuShare(minutes[minutes.size() - 2], minutes.back());
    }
    // Taken once in the whole benchmark, and like the peak it needs the live process.
    if (s.program == Program::Console && s.periodMs && !m_mappingsTaken) {
        r.topMappings = residentByMapping(pid, 6);
        m_mappingsTaken = true;
    }
    // The program goes first: the simulator holds the other end of its port, and taking that away
    // would have the program end on a broken line.
    prog.stop(SIGTERM, kStopGraceNs);
    sim.stop(SIGTERM, kStopGraceNs);
    if (load)
        load->stop(SIGTERM, kStopGraceNs);

    // Read after the simulator has ended, when nothing is added to its files any more.
    const std::vector<SentFrame> frames = readTrace(run.trace);
    const auto stats = readStats(run.stats);
    // The simulator's own count is the measure of what was sent; the trace length stands in when
    // there are no stats. A difference between the two is reported, since latencies are worked out
    // from the trace alone.
    r.sent = stats.count("frames") ? stats.at("frames") : frames.size();
    if (frames.size() != r.sent)
        fail(s.label + format(": the trace holds %zu frames, the stats %llu", frames.size(),
                              static_cast<unsigned long long>(r.sent)));
    r.logged = watch.records().size();
    r.badLines = watch.badLines();
    // Pairs the frames sent with the records seen; the percentiles then cover the pairs that have
    // a latency, so lost frames do not show in them and are counted apart.
    r.matching = matchRecords(frames, watch.records());
    r.latency = percentiles(r.matching.latencyMs);
    if (r.logged == 0)
        fail(s.label + ": nothing was logged");
    if (m_options.keepDir.empty()) {
        removeTree(run.dir);
    } else {
        // The times go beside the simulator's trace, so that a kept run can be matched again
        // later.
        std::string list = "# record, seen at (CLOCK_MONOTONIC ns)\n";
        for (const LogRecord &rec : watch.records())
            list += format("%lld %lld\n", static_cast<long long>(rec.number), static_cast<long long>(rec.seenNs));
        writeFile(run.dir + "/seen.txt", list);
    }
    return r;
}

// Measures what a program costs while it waits. It first takes one reading, which shows that port,
// poller and log work, and the measurement starts after that. Without the reading no sample is
// taken and the part is noted as failed.
Bench::IdleResult Bench::runIdle(Program program)
{
    std::fprintf(stderr, "tilt-bench: %s idle, %.0f s\n", program == Program::Console ? "console" : "floor",
                 m_options.idleSeconds);
    RunDir run(program == Program::Console ? "console-idle" : "floor-idle", m_options.keepDir);
    Child sim = startSim(run, {});
    LogWatch watch(run.home, kLogName);
    Child prog;
    if (program == Program::Console) {
        prog = startConsole(run);
        const std::uint32_t window = showWindow(prog);
        // One reading, and from then on the poller runs with nothing to take. The reading can be
        // lost on a loaded machine like any other; then it is asked for again.
        for (std::uint64_t asked = 1; asked <= 3 && watch.records().empty(); ++asked) {
            // `asked` doubles as the total to wait for: the second try has to bring the
            // simulator's count to 2.
            clickUntilHeard(window, "Danci", run, asked, watch);
            const std::int64_t until = monoNs() + 3 * kNsPerSecond;
            while (watch.records().empty() && monoNs() < until)
                watch.wait(20 * kNsPerMs);
        }
    } else {
        for (int attempt = 0; attempt < 3 && watch.records().empty(); ++attempt) {
            // The floor program sends its code when it starts, so asking again means a new
            // process. The old one has to let go of the port and the log first; at the first
            // attempt there is none yet.
            if (attempt > 0)
                prog.stop(SIGTERM, kStopGraceNs);
            prog = startFloor(run, {0xA0});
            const std::int64_t until = monoNs() + 3 * kNsPerSecond;
            while (watch.records().empty() && monoNs() < until)
                watch.wait(20 * kNsPerMs);
        }
    }
    IdleResult r;
    r.program = program;
    // A last 10 s for a reading that is slow to reach the log, before the part is given up.
    const std::int64_t until = monoNs() + 10 * kNsPerSecond;
    while (watch.records().empty() && monoNs() < until)
        watch.wait(20 * kNsPerMs);
    if (watch.records().empty()) {
        fail("idle: the single reading was not logged");
    } else {
        // Lets the work that the reading caused die down, so that it does not count as idle cost.
        sleepNs(500 * kNsPerMs);
        const CpuSample c0 = sampleCpu(prog.pid()), x0 = sampleCpu(m_x->pid());
        // A plain sleep is right here: no record is expected, and a harness that keeps still does
        // not disturb the measurement.
        sleepNs(std::int64_t(m_options.idleSeconds * double(kNsPerSecond)));
        const CpuSample c1 = sampleCpu(prog.pid()), x1 = sampleCpu(m_x->pid());
        r.cpu = cpuShare(c0, c1);
        r.xvfb = cpuShare(x0, x1);
        r.hwmKb = statusKb(prog.pid(), "VmHWM");
        r.ok = prog.running();
    }
    prog.stop(SIGTERM, kStopGraceNs);
    sim.stop(SIGTERM, kStopGraceNs);
    if (m_options.keepDir.empty())
        removeTree(run.dir);
    return r;
}

// Times each start in a fresh HOME, from the process's start to its mapped window, and looks at
// the port in between. No simulator runs: nothing is sent, as only the opening matters.
void Bench::startup()
{
    for (int i = 0; i < m_options.starts; ++i) {
        std::fprintf(stderr, "tilt-bench: start-up %d of %d\n", i + 1, m_options.starts);
        RunDir run("startup-" + std::to_string(i + 1), m_options.keepDir);
        // A terminal of the harness's own plays COM1, so that the open is seen to the 0.2 ms:
        // its master reports POLLHUP while no one has the other end open (once someone had),
        // and stops when the console opens it.
        const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[256] = {};
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0 || ::ptsname_r(master, name, sizeof name) != 0)
            throw BenchError("cannot make a pseudo-terminal");
        termios tio{};
        if (::tcgetattr(master, &tio) == 0) {
            ::cfmakeraw(&tio);
            ::tcsetattr(master, TCSANOW, &tio);
        }
        // This one opening and closing makes the master report POLLHUP. Without it the first look
        // would find no POLLHUP and take the port for open before the console had touched it.
        if (const int s = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC); s >= 0)
            ::close(s);
        if (::symlink(name, run.portLink.c_str()) != 0)
            throw BenchError("cannot link " + run.portLink);

        Child console = startConsole(run);
        std::int64_t openNs = 0;
        const auto lookAtPort = [&] {
            // The first time seen is kept. The poll below has a timeout of 0, so looking does not
            // hold up the wait for the window that calls this.
            if (openNs)
                return;
            pollfd p{master, POLLIN, 0};
            ::poll(&p, 1, 0);
            if (!(p.revents & POLLHUP))
                openNs = monoNs();
        };
        const XServer::Mapped m = m_x->waitForWindow(console.pid(), monoNs() + 60 * kNsPerSecond, lookAtPort);
        // Catches a port opened since the last look. It gets the present time, normally later than
        // m.atNs, so it has an opening time but does not count as open before the window.
        lookAtPort();
        StartResult r;
        if (!m.window) {
            fail("start-up: the window did not show");
        } else {
            r.shownMs = double(m.atNs - console.startNs()) / double(kNsPerMs);
            if (openNs) {
                r.portOpenMs = double(openNs - console.startNs()) / double(kNsPerMs);
                r.portOpenAtShown = openNs <= m.atNs;
            }
            m_starts.push_back(r);
        }
        // The master is closed after the console has ended, so that the console does not lose its
        // line while running.
        console.stop(SIGTERM, kStopGraceNs);
        ::close(master);
        if (m_options.keepDir.empty())
            removeTree(run.dir);
    }
}

void Bench::speeds()
{
    for (int speed = 1; speed <= 5; ++speed) {
        const double hz = kSpeedHz[speed - 1];
        // At least three frames, so that a short run still has something to measure: speed 1 over
        // 1 s would be 2 frames and is raised to 3, while speed 5 over 30 s gives 1200.
        const auto frames = std::uint64_t(std::max(3.0, std::round(hz * m_options.speedSeconds)));
        m_streams.push_back(runStream({Program::Console, "speed " + std::to_string(speed), speed, std::nullopt, false, frames, hz}));
    }
}

// The labels must begin with "every": tables() finds the console's run for the comparison with the
// floor program by that word, and takes the first.
void Bench::limit()
{
    for (const LimitCase &l : m_options.limits) {
        m_streams.push_back(runStream({Program::Console,
                                       "every " + std::to_string(l.periodMs) + " ms" + (l.framePaced ? ", whole frames" : ""),
                                       std::nullopt, l.periodMs, l.framePaced, l.frames, 1000.0 / l.periodMs}));
    }
}

// Uses the first line-limit period, as the table sets this run beside the console's first one; 22
// ms when the list is empty.
void Bench::floorLimit()
{
    const int period = m_options.limits.empty() ? 22 : m_options.limits.front().periodMs;
    m_streams.push_back(runStream({Program::Floor, "every " + std::to_string(period) + " ms", std::nullopt, period,
                                   false, m_options.floorFrames, 1000.0 / period}));
}

// Both programs are measured in one go, because the table prints their ratio and needs both
// results.
void Bench::idle()
{
    m_idle.push_back(runIdle(Program::Console));
    m_idle.push_back(runIdle(Program::Floor));
}

// Puts tilt-linecheck in the place of the console, on the same simulator and at the same pace, to
// show what the test line itself adds in pauses. Figures of the other parts can be read against
// it.
void Bench::lineCheck()
{
    const int period = m_options.limits.empty() ? 22 : m_options.limits.front().periodMs;
    std::fprintf(stderr, "tilt-bench: line check, every %d ms: %llu frames\n", period,
                 static_cast<unsigned long long>(m_options.floorFrames));
    RunDir run("linecheck", m_options.keepDir);
    Child sim = startSim(run, {"--max-frames", std::to_string(m_options.floorFrames), "--period-ms", std::to_string(period)});
    SpawnSpec launch;
    launch.argv = {program("tilt-linecheck"), "--device", run.portLink, "--frames", std::to_string(m_options.floorFrames),
                 "--send", "0xA1"};
    launch.stdoutPath = run.dir + "/linecheck.txt";
    launch.stderrPath = run.dir + "/linecheck.err";
    Child check(launch);
    // Twice the nominal length and 30 s: 3000 frames every 22 ms take 66 s, so 162 s are allowed.
    const double seconds = double(m_options.floorFrames) * period / 1000.0 * 2 + 30;
    if (!check.waitUntil(monoNs() + std::int64_t(seconds * double(kNsPerSecond))))
        fail("line check: did not finish");
    sim.stop(SIGTERM, kStopGraceNs);
    LineResult r;
    r.periodMs = period;
    std::istringstream in(readFile(launch.stdoutPath));
    // The result comes as lines of key=value, split at the first "=". Lines without one are passed
    // over, so other output does no harm.
    for (std::string l; std::getline(in, l);) {
        if (const std::size_t eq = l.find('='); eq != std::string::npos)
            r.values[l.substr(0, eq)] = l.substr(eq + 1);
    }
    if (r.values.empty())
        fail("line check: no result");
    m_line.push_back(std::move(r));
    if (m_options.keepDir.empty())
        removeTree(run.dir);
}

void Bench::trend()
{
    // Closed and open in turn, so that the machine's load falls on both alike.
    const int period = 22;
    // Runs one pair, closed before open. tables() reads the state and the pacing back out of the
    // labels, so the words "open", "byte-paced" and "whole frames" must stay the same in both
    // places.
    const auto pair = [&](bool framePaced, int n) {
        for (const bool open : {false, true}) {
            Stream st{Program::Console,
                      format("trend window %s, %s #%d", open ? "open" : "closed", framePaced ? "whole frames" : "byte-paced", n),
                      std::nullopt, period, framePaced, m_options.trendFrames, 1000.0 / period};
            st.trendWindow = open;
            m_trend.push_back(runStream(st));
        }
    };
    for (int i = 1; i <= m_options.trendPairs; ++i)
        pair(false, i);
    // The pair with whole frames comes on top of --trend-pairs: the default of 2 makes six runs.
    pair(true, 1);
}

// As in trend(), the two kinds take turns, so that a slow change in the machine's load touches
// both. tables() tells them apart by whether the label begins with "with rules"; "without rules
// #1" does not.
void Bench::alarms()
{
    const int period = 22;
    for (int i = 1; i <= m_options.alarmPairs; ++i) {
        for (const bool rules : {false, true}) {
            Stream st{Program::Console, format("%s #%d", rules ? "with rules" : "without rules", i), std::nullopt,
                      period, false, m_options.alarmFrames, 1000.0 / period};
            st.rules = rules;
            m_alarms.push_back(runStream(st));
        }
    }
}

// The pace stays at 22 ms and the latency timer alone changes, so a difference between these runs
// comes from how late and in what lumps the bytes arrive.
void Bench::usb()
{
    for (const int latency : m_options.usbLatenciesMs) {
        Stream st{Program::Console, format("USB latency timer %d ms", latency), std::nullopt, 22, false,
                  m_options.usbFrames, 1000.0 / 22};
        st.usbLatencyMs = latency;
        m_line2.push_back(runStream(st));
    }
}

void Bench::busy()
{
    Stream st{Program::Console, "every core busy", std::nullopt, 22, false, m_options.busyFrames, 1000.0 / 22};
    st.busy = true;
    m_line2.push_back(runStream(st));
}

void Bench::dialog()
{
    Stream st{Program::Console, format("save dialog opened %d times", m_options.dialogs), std::nullopt, 22, false,
              m_options.dialogFrames, 1000.0 / 22};
    // Needed for the dialogs: runStream() looks at saveDialogs only after it has opened the trend
    // window.
    st.trendWindow = true;
    st.saveDialogs = m_options.dialogs;
    m_line2.push_back(runStream(st));
}

// Measures the recorder instead of the console, so neither X server nor clicks are involved: it
// polls for a set time, ends by itself, and its closing line on stderr is compared with the
// replies in the simulator's trace.
void Bench::polling()
{
    if (!isExecutable(program("tilt-record"))) {
        fail("polling: tilt-record is missing");
        return;
    }
    for (const std::optional<int> latency : {std::optional<int>(), std::optional<int>(16)}) {
        for (const int sensors : {1, 3, 8}) {
            std::fprintf(stderr, "tilt-bench: tilt-record polling %d sensors%s, %.0f s\n", sensors,
                         latency ? format(" at %d ms", *latency).c_str() : "", m_options.pollingSeconds);
            RunDir run(format("polling-%d%s", sensors, latency ? "-usb" : ""), m_options.keepDir);
            std::string addresses;
            // The simulator takes the addresses as a list and the recorder as a range: for three
            // sensors "1,2,3" and "1-3".
            for (int a = 1; a <= sensors; ++a) {
                if (a > 1)
                    addresses += ',';
                addresses += std::to_string(a);
            }
            std::vector<std::string> simArgs = {"--address", addresses};
            if (latency)
                simArgs.insert(simArgs.end(), {"--usb-latency", std::to_string(*latency)});
            Child sim = startSim(run, simArgs);
            SpawnSpec launch;
            launch.argv = {program("tilt-record"), "--port", run.portLink, "--address", format("1-%d", sensors),
                           "--interval-ms", "0", "--duration", format("%.1f", m_options.pollingSeconds),
                           "--log-dir", run.dir + "/logs", "--quiet"};
            if (sensors == 1)
                launch.argv.push_back("--poll"); // one address is continuous output otherwise
            launch.env = environmentWith({{"HOME", run.home}}, {"XDG_CONFIG_HOME"});
            launch.stderrPath = run.dir + "/record.err";
            Child rec(launch);
            // The recorder ends through --duration; the 30 s on top cover its start and the
            // finishing of its logs.
            if (!rec.waitUntil(monoNs() + std::int64_t((m_options.pollingSeconds + 30) * double(kNsPerSecond))))
                fail(format("polling %d sensors: tilt-record did not end", sensors));
            sim.stop(SIGTERM, kStopGraceNs);
            PollResult r;
            r.sensors = sensors;
            r.usbLatencyMs = latency;
            r.sent = readTrace(run.trace).size();
            // "stopped after 20.0 s: frames 871 (43.5/s), checksum failures 0, dropped blocks 0, ..."
            const std::string err = readFile(launch.stderrPath);
            // Finds the last place where the key stands with a space behind it, as the summary
            // comes last. With key "frames" and the line above, atoll reads from "871 (43.5/s)"
            // and stops at the space: 871. A missing key gives -1.
            const auto number = [&err](const std::string &key) -> long long {
                const std::size_t at = err.rfind(key + ' ');
                return at == std::string::npos ? -1 : std::atoll(err.c_str() + at + key.size() + 1);
            };
            // 14 is the length of "stopped after ", so the reading starts at the seconds. Without
            // that text r.seconds stays 0, and the table prints a rate of 0.
            if (const std::size_t at = err.rfind("stopped after "); at != std::string::npos)
                r.seconds = std::atof(err.c_str() + at + 14);
            r.recorded = number("frames");
            r.noAnswer = number("no answer");
            r.dropped = number("dropped blocks");
            if (r.recorded < 0)
                fail(format("polling %d sensors: no summary from tilt-record", sensors));
            m_polls.push_back(r);
            if (m_options.keepDir.empty())
                removeTree(run.dir);
        }
    }
}

void Bench::soak()
{
    const int period = 22;
    // The minutes are turned into a number of frames, as a run ends by count: 10 min give 600000 /
    // 22 = 27272 frames, the fraction dropped.
    const auto frames = std::uint64_t(m_options.soakMinutes * 60'000.0 / period);
    Stream s{Program::Console, "soak, every 22 ms", std::nullopt, period, false, frames, 1000.0 / period};
    s.soakMinutes = m_options.soakMinutes;
    m_soak.push_back(runStream(s));
}

// ---------------------------------------------------------------------------------------------

std::string mb(long kb)
{
    // A negative size means that it was not read and is shown as a dash.
    return kb < 0 ? "-" : format("%.1f", double(kb) / 1024.0);
}

// A dash when the second value is 0 or less, as for a program whose CPU time was too small to
// register or a size that was not read (-1).
std::string ratio(double a, double b)
{
    return b > 0 ? format("%.1f", a / b) : "-";
}

// Builds Markdown from whatever the parts left behind. The order of the sections is fixed here and
// does not follow the order of the runs, and a part that was not run leaves no section. Nothing is
// measured or changed.
std::string Bench::tables() const
{
    std::string t;
    const auto line = [&t](const std::string &s) { t += s + '\n'; };

    if (!m_line2.empty()) {
        line("### Late bytes and a busy program: line-limit runs (a frame every 22 ms, bytes at the wire's pace)");
        line("");
        line("| run | sent | logged | lost | p50 ms | p99 ms | max ms | CPU % |");
        line("|---|---|---|---|---|---|---|---|");
        for (const StreamResult &r : m_line2)
            line(format("| %s | %llu | %zu | %ld | %.2f | %.2f | %.2f | %.2f |", r.label.c_str(),
                        static_cast<unsigned long long>(r.sent), r.logged, long(r.sent) - long(r.logged), r.latency.p50,
                        r.latency.p99, r.latency.max, r.cpu.runPercent));
        line("");
    }
    if (!m_polls.empty()) {
        line("### tilt-record polling at --interval-ms 0 (the wire's limit: 43.6 turns/s)");
        line("");
        line("| sensors | line | s | replies sent | recorded | readings/s | no answer | dropped blocks |");
        line("|---|---|---|---|---|---|---|---|");
        // The inner format() makes a temporary string that lives until the whole call is done, so
        // its c_str() is still good when the row is built. It must not be moved into a pointer
        // variable beforehand.
        for (const PollResult &r : m_polls)
            line(format("| %d | %s | %.1f | %llu | %lld | %.1f | %lld | %lld |", r.sensors,
                        r.usbLatencyMs ? format("USB %d ms", *r.usbLatencyMs).c_str() : "clean", r.seconds,
                        static_cast<unsigned long long>(r.sent), r.recorded, r.seconds > 0 ? double(r.recorded) / r.seconds : 0.0,
                        r.noAnswer, r.dropped));
        line("");
    }

    if (!m_starts.empty()) {
        std::vector<double> shown, open;
        std::size_t openFirst = 0;
        for (const StartResult &s : m_starts) {
            shown.push_back(s.shownMs);
            // Starts without a seen opening are left out of the median, as their -1 would pull it
            // down.
            if (s.portOpenMs >= 0)
                open.push_back(s.portOpenMs);
            openFirst += s.portOpenAtShown;
        }
        std::sort(shown.begin(), shown.end());
        std::sort(open.begin(), open.end());
        // Expects sorted values and takes the mean of the middle two for an even count: 100, 110,
        // 130, 140 gives 120. No values give 0.
        const auto median = [](const std::vector<double> &v) {
            if (v.empty())
                return 0.0;
            return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
        };
        line("### Start-up: process start to window mapped, port open before it");
        line("");
        line("| starts | port open, median ms | window shown, median ms | min ms | max ms |");
        line("|---|---|---|---|---|");
        line(format("| %zu | %.1f | %.1f | %.1f | %.1f |", shown.size(), median(open), median(shown), shown.front(),
                    shown.back()));
        line("");
        if (openFirst != m_starts.size()) {
            line(format("The port was seen open before the window in %zu of %zu starts (the harness is polled, "
                        "so a descheduled harness sees both at once).",
                        openFirst, m_starts.size()));
            line("");
        }
    }

    if (!m_streams.empty()) {
        line("### Throughput, loss and latency (last byte written -> record in the log)");
        line("");
        line("| program | frames | rate /s | sent | logged | lost | unmatched | p50 ms | p99 ms | max ms | CPU % (stat) | CPU % (sched) | wake-ups /s | Xvfb CPU % | peak RSS MB |");
        line("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|");
        std::size_t stampedLate = 0;
        for (const StreamResult &r : m_streams) {
            // Signed on purpose: with 50 sent and 51 logged this is -1, where unsigned numbers
            // would wrap round to a huge one.
            const long lost = long(r.sent) - long(r.logged);
            stampedLate += r.matching.stampedLate;
            line(format("| %s | %s | %.1f | %llu | %zu | %ld | %zu | %.2f | %.2f | %.2f | %.2f | %.2f | %.0f | %s | %s |",
                        r.program == Program::Console ? "console" : "floor", r.label.c_str(), r.rateHz,
                        static_cast<unsigned long long>(r.sent), r.logged, lost, r.matching.unmatched + r.badLines,
                        r.latency.p50, r.latency.p99, r.latency.max, r.cpu.statPercent, r.cpu.runPercent,
                        r.cpu.wakeupsPerSecond,
                        r.program == Program::Console ? format("%.2f", r.xvfb.runPercent).c_str() : "-",
                        mb(r.hwmKb).c_str()));
        }
        line("");
        if (stampedLate > 0) {
            line(format("%zu record(s) appeared before the simulator had stamped their frame (it was descheduled "
                        "after the write); they count as logged, without a latency.", stampedLate));
            line("");
        }
    }

    const StreamResult *consoleLimit = nullptr, *floorLimit = nullptr;
    // Takes the first fitting run of each program. Both then have the period of the first --limit
    // entry, so the ratio compares the same pace.
    for (const StreamResult &r : m_streams) {
        if (r.program == Program::Floor && !floorLimit)
            floorLimit = &r;
        if (r.program == Program::Console && r.label.rfind("every", 0) == 0 && !consoleLimit)
            consoleLimit = &r;
    }
    const IdleResult *consoleIdle = nullptr, *floorIdle = nullptr;
    // The conditional picks one of the two pointers, and the assignment goes to that one.
    for (const IdleResult &r : m_idle)
        (r.program == Program::Console ? consoleIdle : floorIdle) = &r;

    if ((consoleIdle && floorIdle) || (consoleLimit && floorLimit)) {
        line("### Cost against the floor program (same run, same simulator)");
        line("");
        line("| state | console CPU % | floor CPU % | ratio | console µs/wake-up | floor µs/wake-up | console peak RSS MB | floor peak RSS MB | RSS ratio |");
        line("|---|---|---|---|---|---|---|---|---|");
        if (consoleIdle && floorIdle) {
            line(format("| idle, poller running (%.0f s) | %.3f | %.3f | %s | %.1f | %.1f | %s | %s | %s |",
                        consoleIdle->cpu.seconds, consoleIdle->cpu.runPercent, floorIdle->cpu.runPercent,
                        ratio(consoleIdle->cpu.runPercent, floorIdle->cpu.runPercent).c_str(),
                        consoleIdle->cpu.usPerWakeup, floorIdle->cpu.usPerWakeup, mb(consoleIdle->hwmKb).c_str(),
                        mb(floorIdle->hwmKb).c_str(), ratio(double(consoleIdle->hwmKb), double(floorIdle->hwmKb)).c_str()));
        }
        if (consoleLimit && floorLimit) {
            line(format("| line limit, %s | %.3f | %.3f | %s | %.1f | %.1f | %s | %s | %s |", consoleLimit->label.c_str(),
                        consoleLimit->cpu.runPercent, floorLimit->cpu.runPercent,
                        ratio(consoleLimit->cpu.runPercent, floorLimit->cpu.runPercent).c_str(),
                        consoleLimit->cpu.usPerWakeup, floorLimit->cpu.usPerWakeup, mb(consoleLimit->hwmKb).c_str(),
                        mb(floorLimit->hwmKb).c_str(), ratio(double(consoleLimit->hwmKb), double(floorLimit->hwmKb)).c_str()));
        }
        line("");
        if (consoleIdle) {
            line(format("Idle: console %.3f %% of a core by /proc/<pid>/stat (%.0f wake-ups/s), Xvfb %.3f %%.",
                        consoleIdle->cpu.statPercent, consoleIdle->cpu.wakeupsPerSecond, consoleIdle->xvfb.runPercent));
            line("");
        }
    }

    // At most one run has such a list, since it is taken once.
    for (const StreamResult &r : m_streams) {
        if (r.topMappings.empty())
            continue;
        line("### The console's resident memory by mapping (" + r.label + ")");
        line("");
        line("| mapping | RSS MB |");
        line("|---|---|");
        for (const auto &[name, kb] : r.topMappings)
            line("| " + name + " | " + mb(kb) + " |");
        line("");
    }

    for (const LineResult &r : m_line) {
        // A key that tilt-linecheck did not print shows as a dash, so the table keeps its columns
        // even after a failed check.
        const auto v = [&r](const char *key) {
            const auto it = r.values.find(key);
            return it == r.values.end() ? std::string("-") : it->second;
        };
        line(format("### The test line itself (simulator + pseudo-terminal, every %d ms, read without ticks)", r.periodMs));
        line("");
        line("| frames | pauses in a frame >= 2 ms | >= 3 ms | frames with a pause >= 3 ms | longest pause ms | silences between frames < 6 ms | shortest silence ms |");
        line("|---|---|---|---|---|---|---|");
        line("| " + v("frames") + " | " + v("pauses_over_2ms") + " | " + v("pauses_over_3ms") + " | " +
             v("frames_with_pause_over_3ms") + " | " + v("max_pause_ms") + " | " + v("silences_under_6ms") + " | " +
             v("min_silence_ms") + " |");
        line("");
    }

    if (!m_trend.empty()) {
        line(format("### The trend window closed and open (every 22 ms, %llu frames a run, in turn)",
                    static_cast<unsigned long long>(m_options.trendFrames)));
        line("");
        line("| run | sent | logged | lost | p99 ms | CPU % (sched) | wake-ups /s | µs/wake-up | Xvfb CPU % | peak RSS MB |");
        line("|---|---|---|---|---|---|---|---|---|---|");
        for (const StreamResult &r : m_trend) {
            line(format("| %s | %llu | %zu | %ld | %.2f | %.3f | %.0f | %.1f | %.2f | %s |", r.label.c_str(),
                        static_cast<unsigned long long>(r.sent), r.logged, long(r.sent) - long(r.logged), r.latency.p99,
                        r.cpu.runPercent, r.cpu.wakeupsPerSecond, r.cpu.usPerWakeup, r.xvfb.runPercent,
                        mb(r.hwmKb).c_str()));
        }
        line("");
        // Sums up each pacing by itself, as byte-paced and whole-frame runs load the console
        // differently. Index 0 is closed and 1 is open.
        for (const char *pacing : {"byte-paced", "whole frames"}) {
            double cpu[2] = {0, 0}, rss[2] = {0, 0};
            long lost[2] = {0, 0};
            int runs[2] = {0, 0};
            for (const StreamResult &r : m_trend) {
                if (r.label.find(pacing) == std::string::npos)
                    continue;
                const int open = r.label.find("open") != std::string::npos ? 1 : 0;
                cpu[open] += r.cpu.runPercent;
                // The three figures are gathered in different ways: CPU as a mean, memory as the
                // highest peak, lost frames as a sum. Closed runs at 2.0 % and 2.2 % give 2.1 %,
                // and one lost frame in each gives 2.
                rss[open] = std::max(rss[open], double(r.hwmKb) / 1024.0);
                lost[open] += long(r.sent) - long(r.logged);
                ++runs[open];
            }
            // Without a run of both kinds there is nothing to compare, and the means would divide
            // by zero.
            if (runs[0] == 0 || runs[1] == 0)
                continue;
            line(format("%s: CPU %.3f %% of a core closed, %.3f %% open (mean of %d runs each): %+.3f %%; peak RSS "
                        "%.1f MB closed, %.1f MB open: %+.1f MB; lost %ld closed, %ld open.",
                        pacing, cpu[0] / runs[0], cpu[1] / runs[1], runs[0], cpu[1] / runs[1] - cpu[0] / runs[0],
                        rss[0], rss[1], rss[1] - rss[0], lost[0], lost[1]));
            line("");
        }
    }

    if (!m_alarms.empty()) {
        line(format("### Monitoring rules: without and with (every 22 ms, byte-paced, %llu frames a run, in turn)",
                    static_cast<unsigned long long>(m_options.alarmFrames)));
        line("");
        line("| run | sent | logged | lost | p99 ms | CPU % (sched) | wake-ups /s | µs/wake-up | peak RSS MB |");
        line("|---|---|---|---|---|---|---|---|---|");
        std::vector<double> cpu[2];
        for (const StreamResult &r : m_alarms) {
            line(format("| %s | %llu | %zu | %ld | %.2f | %.3f | %.0f | %.1f | %s |", r.label.c_str(),
                        static_cast<unsigned long long>(r.sent), r.logged, long(r.sent) - long(r.logged), r.latency.p99,
                        r.cpu.runPercent, r.cpu.wakeupsPerSecond, r.cpu.usPerWakeup, mb(r.hwmKb).c_str()));
            // rfind from position 0 tests the beginning of the label: index 1 holds the runs with
            // rules.
            cpu[r.label.rfind("with rules", 0) == 0 ? 1 : 0].push_back(r.cpu.runPercent);
        }
        line("");
        // Takes a copy because it sorts, unlike the one for the start-ups, which gets sorted
        // values. A median keeps a single disturbed run from moving the comparison: of three runs
        // the middle one counts.
        const auto median = [](std::vector<double> v) {
            std::sort(v.begin(), v.end());
            return v.empty() ? 0.0 : (v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2);
        };
        if (!cpu[0].empty() && !cpu[1].empty())
            line(format("Median CPU %.3f %% of a core without rules, %.3f %% with them: %+.3f %% (%zu runs each).",
                        median(cpu[0]), median(cpu[1]), median(cpu[1]) - median(cpu[0]), cpu[0].size()));
        line("");
    }

    for (const StreamResult &r : m_soak) {
        // The minutes are those the CPU samples span, which can differ from the length asked for.
        line(format("### Soak at the line limit (%s, %.0f min)", r.label.c_str(), r.cpu.seconds / 60));
        line("");
        line("| sent | logged | lost | p99 ms | max ms | CPU % first minute | CPU % last minute | RSS MB start | RSS MB end | peak RSS MB |");
        line("|---|---|---|---|---|---|---|---|---|---|");
        line(format("| %llu | %zu | %ld | %.2f | %.2f | %.3f | %.3f | %s | %s | %s |",
                    static_cast<unsigned long long>(r.sent), r.logged, long(r.sent) - long(r.logged), r.latency.p99,
                    r.latency.max, r.firstMinute.runPercent, r.lastMinute.runPercent, mb(r.rssStartKb).c_str(),
                    mb(r.rssEndKb).c_str(), mb(r.hwmKb).c_str()));
        line("");
    }
    return t;
}

} // namespace

// Exit codes: 0 when all went well, 1 when a part failed or a BenchError ended the run, 2 from
// usage() for a wrong command line.
int main(int argc, char **argv)
{
    // A write to a child that has gone then returns an error instead of ending the harness with
    // its children still running.
    std::signal(SIGPIPE, SIG_IGN);
    // Comes before the Bench, whose constructor already starts the X server.
    killChildrenOnStopSignals();
    const Options options = parseOptions(argc, argv);
    try {
        // Built inside the try because its constructor throws when a program is missing.
        Bench bench(options);
        const std::int64_t started = monoNs();
        if (options.wants("startup"))
            bench.startup();
        if (options.wants("speeds"))
            bench.speeds();
        if (options.wants("limit"))
            bench.limit();
        if (options.wants("floor"))
            bench.floorLimit();
        if (options.wants("line"))
            bench.lineCheck();
        if (options.wants("idle"))
            bench.idle();
        if (options.wants("soak"))
            bench.soak();
        if (options.wants("trend"))
            bench.trend();
        if (options.wants("alarms"))
            bench.alarms();
        if (options.wants("usb"))
            bench.usb();
        if (options.wants("busy"))
            bench.busy();
        if (options.wants("dialog"))
            bench.dialog();
        if (options.wants("polling"))
            bench.polling();
        // Made after the last part, so parts that failed without an exception do not cost the
        // others their figures.
        const std::string tables = bench.tables();
        std::fputs(tables.c_str(), stdout);
        std::printf("tilt-bench: %s, %.0f s, %ld cores\n", options.smoke ? "smoke run" : "run",
                    double(monoNs() - started) / double(kNsPerSecond), ::sysconf(_SC_NPROCESSORS_ONLN));
        if (!options.outPath.empty())
            writeFile(options.outPath, tables);
        // The tables are out by now, and the exit code still tells a script that they are not
        // complete.
        if (bench.failed()) {
            std::fprintf(stderr, "tilt-bench: %zu part(s) could not be measured\n", bench.failures().size());
            return 1;
        }
        return 0;
    } catch (const BenchError &e) {
        std::fprintf(stderr, "tilt-bench: %s\n", e.what());
        return 1;
    }
}
