// tilt-recordbench: tilt-record against the simulated sensor, side by side with the floor
// program, and its MQTT delivery through a real mosquitto broker on a loopback port.
//
//   cost   tilt-record and tilt-floor at once (one after the other with --in-turn), each on
//          a simulator of its own at the line's ceiling (a frame every --cost-period-ms, bytes
//          at the wire's pace): CPU from the first frame to the last, and frames lost. At once,
//          the load of a shared machine weighs on both alike. --rounds repeats the round, and
//          --against measures another build's tilt-record beside them, so that a change is
//          judged against the same load
//   loss   tilt-record with its log, CSV and MQTT outputs, --loss-frames frames written whole
//          at --loss-period-ms: every frame in the log, in the CSV file and at a subscriber;
//          the delay from a frame's last byte to the subscriber's receipt
//
// Prints Markdown tables on stdout, progress on stderr.
#include "bench/proc.h"
#include "bench/records.h"
#include "tests/fixtures/loopback.h"

#include <mosquitto.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <pwd.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace tilt::bench;

namespace {

// Defaults make a full run: a cost run of 3,000 frames at 22 ms takes 66 s, the loss run of
// 100,000 frames at 16 ms about 27 minutes.
struct Options {
    std::string bin;
    std::uint64_t costFrames = 3000;
    int costPeriodMs = 22;
    std::uint64_t lossFrames = 100000;
    int lossPeriodMs = 16;
    bool smoke = false;
    std::string keepDir;
    int rounds = 3;
    std::string againstDir;
    bool costOnly = false;
    bool inTurn = false;
    std::vector<std::string> recorderArgs; // --recorder-arg, for the cost runs' tilt-record
};

void usage()
{
    std::fputs("Usage: tilt-recordbench [--bin DIR] [--cost-frames N] [--cost-period-ms MS] [--loss-frames N]\n"
               "                        [--loss-period-ms MS] [--rounds N] [--against DIR] [--in-turn] [--cost-only]\n"
               "                        [--keep DIR] [--smoke] [--recorder-arg ARG]...\n"
               "  --bin DIR            where tilt-record, tilt-floor and tilt-sensor-sim are (default: beside this)\n"
               "  --cost-frames N      frames of each cost run (default 3000)\n"
               "  --cost-period-ms MS  a frame every MS in the cost runs, bytes at the wire's pace (default 22)\n"
               "  --loss-frames N      frames of the loss and latency run (default 100000)\n"
               "  --loss-period-ms MS  a frame every MS there, each written whole (default 16)\n"
               "  --rounds N           the cost round N times; the goal is judged on the median (default 3)\n"
               "  --against DIR        in each round also the tilt-record in DIR (another build, say)\n"
               "  --in-turn            the programs of a round one after the other, not at once\n"
               "  --cost-only          no loss and latency run\n"
               "  --keep DIR           keep every run's files under DIR\n"
               "  --recorder-arg ARG   one more argument for tilt-record in the cost runs (e.g. --influx URL)\n"
               "  --smoke              300 frames each, one round: that every part runs, no figure judged\n",
               stdout);
}

std::string program(const Options &o, const char *name)
{
    return o.bin + '/' + name;
}

// A key that is not there counts as 0, so waitSent() simply goes on polling until the simulator
// has written it.
std::uint64_t statValue(const std::string &statsPath, const std::string &key)
{
    const std::map<std::string, std::uint64_t> stats = readStats(statsPath);
    const auto it = stats.find(key);
    return it == stats.end() ? 0 : it->second;
}

// Counts newlines, so a last line that was cut short is not taken for a logged frame. A missing
// file gives 0.
std::uint64_t lineCount(const std::string &path)
{
    const std::string text = readFile(path);
    return std::uint64_t(std::count(text.begin(), text.end(), '\n'));
}

// For a log whose name the recorder chooses itself. Without a match the result is empty, and
// lineCount() of that is 0, so a recorder that wrote nothing shows up as 0 logged frames.
std::string onlyFileIn(const std::string &dir, const std::string &suffix)
{
    std::string found;
    if (DIR *d = ::opendir(dir.c_str())) {
        while (const dirent *e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
                found = dir + '/' + name;
        }
        ::closedir(d);
    }
    return found;
}

// A run's folder with a HOME of its own and the simulator linked as COM1 in it.
struct RunDir {
    std::string dir;
    std::string home;
    std::string link;
    bool keep = false;

    // Only a folder made under the temporary directory is removed at the end; one under --keep
    // stays.
    RunDir(const std::string &name, const std::string &keepDir)
    {
        if (keepDir.empty()) {
            dir = makeTempDir("tilt-recordbench-" + name);
        } else {
            dir = keepDir + '/' + name;
            // Files left by an earlier run of this name would mix with the new ones: onlyFileIn()
            // could pick an old log.
            removeTree(dir);
            makeDirs(dir);
            keep = true;
        }
        home = dir + "/home";
        // The recorder is given port 1 and this HOME, while the simulator puts its link here. That
        // is how the two meet without touching the user's own settings. The floor program gets the
        // link's path directly.
        link = home + "/.config/tilt-console/ports/COM1";
        makeDirs(home + "/.config/tilt-console/ports");
    }
    ~RunDir()
    {
        if (!keep)
            removeTree(dir);
    }
};

// Returns once the simulator has printed its first line, which is taken as the sign that it is
// ready; the text itself is not used. When it does not come within 10 s, the exception destroys
// `sim` and so kills the process.
Child startSim(const Options &o, const RunDir &run, const std::vector<std::string> &extra)
{
    SpawnSpec s;
    s.argv = {program(o, "tilt-sensor-sim"), "--link", run.link, "--trace", run.dir + "/trace", "--stats",
              run.dir + "/stats", "--idle-exit", "0"};
    // The caller's options set the pace, the period and the number of frames; the run ends when
    // that number has been sent.
    s.argv.insert(s.argv.end(), extra.begin(), extra.end());
    s.pipeStdout = true;
    s.stderrPath = run.dir + "/sim.err";
    Child sim(s);
    if (!sim.readLine(monoNs() + 10 * kNsPerSecond))
        throw BenchError("tilt-sensor-sim did not start");
    return sim;
}

// Waits until the simulator has sent `frames` frames; false at the deadline.
bool waitSent(const RunDir &run, std::uint64_t frames, std::int64_t deadlineNs)
{
    // The stats file is read every 20 ms, so the caller learns of a frame up to about that much
    // after the simulator has reported it.
    while (statValue(run.dir + "/stats", "frames") < frames) {
        if (monoNs() > deadlineNs)
            return false;
        sleepNs(20 * kNsPerMs);
    }
    return true;
}

struct CostResult {
    std::string program;
    std::uint64_t sent = 0;
    std::uint64_t logged = 0;
    CpuShare cpu;
    long rssKb = 0;
};

// One program of a cost run on a simulator of its own: started, then measured from its first
// frame to its last.
class CostRun {
public:
    // `recorder`: the tilt-record to measure; empty for the floor program.
    CostRun(const Options &o, std::string recorder, std::string name, const std::string &runName)
        : m_o(o), m_recorder(std::move(recorder)), m_name(std::move(name)), m_run(runName, o.keepDir)
    {
        std::fprintf(stderr, "tilt-recordbench: cost, %s, %llu frames every %d ms\n", m_name.c_str(),
                     static_cast<unsigned long long>(o.costFrames), o.costPeriodMs);
        // The simulator comes first, since the program under test opens its link as soon as it
        // starts.
        m_sim = startSim(o, m_run, {"--pace", "byte", "--period-ms", std::to_string(o.costPeriodMs), "--max-frames",
                                    std::to_string(o.costFrames)});
        SpawnSpec s;
        if (!m_recorder.empty()) {
            s.argv = {m_recorder, "--port", "1", "--log-dir", m_run.dir + "/logs", "--quiet"};
            s.argv.insert(s.argv.end(), o.recorderArgs.begin(), o.recorderArgs.end());
            s.env = environmentWith({{"HOME", m_run.home}, {"LC_ALL", "C.UTF-8"}});
        } else {
            // The floor program writes to a path given to it, so m_log is set only here;
            // finished() looks for the recorder's log instead.
            m_log = m_run.dir + "/floor.txt";
            s.argv = {program(o, "tilt-floor"), "--device", m_run.link, "--log", m_log, "--send", "0xA1"};
        }
        s.stderrPath = m_run.dir + "/program.err";
        m_program = Child(s);
    }

    // Waits for the first frame, and takes the CPU from there.
    void started()
    {
        if (!waitSent(m_run, 1, monoNs() + 20 * kNsPerSecond))
            throw BenchError(m_name + " never started the sensor's output");
        // Start-up is left out: loading, opening the port and waiting for the first frame all lie
        // before this sample.
        m_from = sampleCpu(m_program.pid());
    }

    // Waits for the last frame, and takes the CPU to there.
    CostResult finished()
    {
        // Three times the nominal length and 30 s more: 3,000 frames at 22 ms are 66 s, so the
        // limit is 228 s. It counts from the first sample and leaves room for a loaded machine.
        const std::int64_t budget = std::int64_t(m_o.costFrames) * m_o.costPeriodMs * kNsPerMs * 3 + 30 * kNsPerSecond;
        if (!waitSent(m_run, m_o.costFrames, m_from.wallNs + budget))
            throw BenchError("the simulator did not send every frame");
        // The last frame is read within a few ticks.
        sleepNs(100 * kNsPerMs);
        // The CPU and the peak memory are read before the stop, because the entries in /proc go
        // when the process ends.
        const CpuSample to = sampleCpu(m_program.pid());
        CostResult r;
        r.program = m_name;
        r.rssKb = statusKb(m_program.pid(), "VmHWM");
        // The program goes before its simulator, so that it does not lose the line while it is
        // still running. Its 10 s are for closing its files after SIGTERM.
        m_program.stop(SIGTERM, 10 * kNsPerSecond);
        m_sim.stop(SIGTERM, 5 * kNsPerSecond);
        r.cpu = cpuShare(m_from, to);
        // Read only after both have ended, when neither file is still being written.
        r.sent = statValue(m_run.dir + "/stats", "frames");
        r.logged = lineCount(m_recorder.empty() ? m_log : onlyFileIn(m_run.dir + "/logs", ".txt"));
        return r;
    }

private:
    // A reference, so the options must outlive the run; main() holds them to its end.
    const Options &m_o;
    std::string m_recorder;
    std::string m_name;
    // Declared before the two children and so destroyed after them: both processes are dead by the
    // time the folder is removed, also when an exception ends the run.
    RunDir m_run;
    Child m_sim;
    Child m_program;
    std::string m_log;
    CpuSample m_from;
};

// The programs of one round, each on a simulator of its own, at once (the machine's load weighs
// on all alike) or one after the other.
std::vector<CostResult> costRound(const Options &o, const std::vector<std::pair<std::string, std::string>> &programs)
{
    std::vector<CostResult> results;
    if (o.inTurn) {
        for (const auto &[path, name] : programs) {
            // The run is destroyed at the end of each turn, so its processes are gone before the
            // next program starts.
            CostRun run(o, path, name, "cost-" + std::to_string(results.size()));
            run.started();
            results.push_back(run.finished());
        }
        return results;
    }
    // Held by pointer so that each run stays where it is. A vector of the runs themselves would,
    // as it grows, copy each RunDir and destroy the old one, whose destructor removes the folder
    // in use.
    std::vector<std::unique_ptr<CostRun>> runs;
    for (const auto &[path, name] : programs)
        runs.push_back(std::make_unique<CostRun>(o, path, name, "cost-" + std::to_string(runs.size())));
    // All programs have been started by now. Each sample is taken after that run's own first
    // frame, and the results keep the order of `programs`, which main() relies on.
    for (auto &run : runs)
        run->started();
    for (auto &run : runs)
        results.push_back(run->finished());
    return results;
}

// A QoS 1 subscriber that stamps every reading with CLOCK_MONOTONIC as it arrives.
class Subscriber {
public:
    explicit Subscriber(int port)
    {
        m_mosq = mosquitto_new("tilt-recordbench", true, this);
        // Without this, small packets may be held back to be sent together, and that wait would be
        // counted as the recorder's latency.
        mosquitto_int_option(m_mosq, MOSQ_OPT_TCP_NODELAY, 1);
        // Subscribes from the connect callback, so that a connection made again after a break also
        // gets its subscription. The "+" stands for one level of the topic.
        mosquitto_connect_callback_set(m_mosq, [](mosquitto *m, void *, int rc) {
            if (rc == 0)
                mosquitto_subscribe(m, nullptr, "tilt/+/reading", 1);
        });
        mosquitto_subscribe_callback_set(m_mosq, [](mosquitto *, void *self, int, int, const int *) {
            static_cast<Subscriber *>(self)->m_subscribed = true;
        });
        mosquitto_message_callback_set(m_mosq, [](mosquitto *, void *self, const mosquitto_message *msg) {
            // The time is taken first, so that neither the copying nor the wait for the lock adds
            // to the delay.
            const std::int64_t now = monoNs();
            auto *s = static_cast<Subscriber *>(self);
            // Copied, because the library frees the message after the callback.
            const std::string payload(static_cast<const char *>(msg->payload), std::size_t(msg->payloadlen));
            std::lock_guard lock(s->m_mutex);
            s->m_received.push_back({now, payload});
        });
        mosquitto_connect(m_mosq, "127.0.0.1", port, 30);
        // From here on the callbacks run in a thread of the library. That is why the list has a
        // mutex and the flag is atomic.
        mosquitto_loop_start(m_mosq);
    }
    ~Subscriber()
    {
        // The order matters: without force, stopping the loop waits for its thread, which ends
        // only after a disconnect, and the handle may be freed only when that thread is gone.
        mosquitto_disconnect(m_mosq);
        mosquitto_loop_stop(m_mosq, false);
        mosquitto_destroy(m_mosq);
    }
    bool subscribed() const { return m_subscribed; }
    std::size_t count()
    {
        std::lock_guard lock(m_mutex);
        return m_received.size();
    }
    // Gives a copy, so the caller can go through it without holding up the network thread.
    std::vector<std::pair<std::int64_t, std::string>> received()
    {
        std::lock_guard lock(m_mutex);
        return m_received;
    }

private:
    mosquitto *m_mosq = nullptr;
    std::atomic<bool> m_subscribed{false};
    std::mutex m_mutex;
    std::vector<std::pair<std::int64_t, std::string>> m_received;
};

// Returns the raw text between the colon and the next comma or brace: from {"seq":12,"x":-0.125}
// the key "seq" gives 12 and "x" gives -0.125. It suits plain numbers; a string would keep its
// quotes. A missing key gives an empty text.
std::string jsonField(const std::string &json, const std::string &key)
{
    const std::string k = "\"" + key + "\":";
    const std::size_t at = json.find(k);
    if (at == std::string::npos)
        return {};
    const std::size_t from = at + k.size();
    const std::size_t to = json.find_first_of(",}", from);
    return json.substr(from, to - from);
}

struct LossResult {
    // `messages` counts each sequence number once, whatever its angle; repeats go to `duplicates`.
    // `mismatched` takes both numbers outside the trace and messages whose angle differs from the
    // frame's.
    std::uint64_t sent = 0, logged = 0, csvRows = 0, messages = 0, duplicates = 0, missing = 0, mismatched = 0;
    double p50Ms = 0, p99Ms = 0, maxMs = 0;
    CpuShare cpu;
    long rssKb = 0;
    double seconds = 0;
};

LossResult lossRun(const Options &o)
{
    std::fprintf(stderr, "tilt-recordbench: loss and latency, %llu frames every %d ms written whole\n",
                 static_cast<unsigned long long>(o.lossFrames), o.lossPeriodMs);
    RunDir run("loss", o.keepDir);
    const int port = tilt::loopback::freePort();
    // Started as root, mosquitto changes to a user of its own unless the configuration names one.
    // Naming the current user keeps it on the account that owns the run's folder.
    const passwd *pw = ::getpwuid(::geteuid());
    writeFile(run.dir + "/mosquitto.conf", "listener " + std::to_string(port) + " 127.0.0.1\nallow_anonymous true\n"
                                               "persistence false\nuser " + (pw ? pw->pw_name : "root") + "\n");
    SpawnSpec b;
    b.argv = {"mosquitto", "-c", run.dir + "/mosquitto.conf"};
    b.stderrPath = run.dir + "/broker.err";
    Child broker(b);
    const std::int64_t brokerDeadline = monoNs() + 10 * kNsPerSecond;
    // Polls until the port answers. A broker that has already ended, over a bad configuration for
    // instance, is noticed at once and not only after 10 s.
    while (!tilt::loopback::acceptsConnections(port)) {
        if (monoNs() > brokerDeadline || !broker.running())
            throw BenchError("mosquitto did not start");
        sleepNs(20 * kNsPerMs);
    }
    Subscriber sub(port);
    const std::int64_t subDeadline = monoNs() + 10 * kNsPerSecond;
    // The recorder may start only after this: a reading published before the subscription stands
    // might not reach the subscriber and would count as missing.
    while (!sub.subscribed()) {
        if (monoNs() > subDeadline)
            throw BenchError("the subscriber did not subscribe");
        sleepNs(10 * kNsPerMs);
    }

    Child sim = startSim(o, run, {"--pace", "frame", "--period-ms", std::to_string(o.lossPeriodMs), "--max-frames",
                                  std::to_string(o.lossFrames)});
    SpawnSpec s;
    s.argv = {program(o, "tilt-record"), "--port", "1", "--log-dir", run.dir + "/logs", "--csv", run.dir + "/readings.csv",
              "--mqtt", "mqtt://127.0.0.1:" + std::to_string(port), "--quiet"};
    s.env = environmentWith({{"HOME", run.home}, {"LC_ALL", "C.UTF-8"}});
    s.stderrPath = run.dir + "/record.err";
    Child p(s);
    if (!waitSent(run, 1, monoNs() + 20 * kNsPerSecond))
        throw BenchError("tilt-record never started the sensor's output");
    const std::int64_t start = monoNs();
    const CpuSample from = sampleCpu(p.pid());
    // 100,000 frames at 16 ms are 1,600 s, so the limit is 4,860 s.
    const std::int64_t budget = std::int64_t(o.lossFrames) * o.lossPeriodMs * kNsPerMs * 3 + 60 * kNsPerSecond;
    std::uint64_t reported = 0;
    while (statValue(run.dir + "/stats", "frames") < o.lossFrames) {
        if (monoNs() > start + budget)
            throw BenchError("the simulator did not send every frame");
        const std::uint64_t sent = statValue(run.dir + "/stats", "frames");
        // A line for about every 10,000 frames; a smoke run of 300 prints none.
        if (sent >= reported + 10000) {
            reported = sent;
            std::fprintf(stderr, "tilt-recordbench:   %llu frames\n", static_cast<unsigned long long>(sent));
        }
        sleepNs(200 * kNsPerMs);
    }
    // The last messages may still be on their way when the last frame has been sent. They get up
    // to 5 s, and the wait ends early once as many messages as frames have come.
    const std::int64_t settle = monoNs() + 5 * kNsPerSecond;
    while (sub.count() < o.lossFrames && monoNs() < settle)
        sleepNs(20 * kNsPerMs);
    const CpuSample to = sampleCpu(p.pid());
    LossResult r;
    r.seconds = double(monoNs() - start) / double(kNsPerSecond);
    r.rssKb = statusKb(p.pid(), "VmHWM");
    p.stop(SIGTERM, 10 * kNsPerSecond);
    sim.stop(SIGTERM, 5 * kNsPerSecond);
    r.cpu = cpuShare(from, to);
    r.sent = statValue(run.dir + "/stats", "frames");
    r.logged = lineCount(onlyFileIn(run.dir + "/logs", ".txt"));
    // Less one line, the file's heading.
    r.csvRows = lineCount(run.dir + "/readings.csv") - 1;

    const std::vector<SentFrame> frames = readTrace(run.dir + "/trace");
    // One place more than there are frames, because sequence numbers count from 1: number 1
    // belongs to frames[0], and place 0 stays unused.
    std::vector<bool> seen(frames.size() + 1, false);
    std::vector<double> delays;
    for (const auto &[ns, payload] : sub.received()) {
        const std::uint64_t seq = std::strtoull(jsonField(payload, "seq").c_str(), nullptr, 10);
        // A message without a number also lands here, since an empty text converts to 0. The check
        // keeps the two index uses below within bounds.
        if (seq == 0 || seq > frames.size()) {
            ++r.mismatched;
            continue;
        }
        // QoS 1 promises delivery at least once, so a repeat is possible. Only the first receipt
        // counts towards the latency.
        if (seen[seq]) {
            ++r.duplicates;
            continue;
        }
        seen[seq] = true;
        ++r.messages;
        // The n-th message is the n-th frame when none was lost: its angle says so.
        if (jsonField(payload, "x") != frames[seq - 1].x) {
            // The message stays counted as received, but its delay would be taken against the
            // wrong frame and is left out of the percentiles.
            ++r.mismatched;
            continue;
        }
        // Both times are from CLOCK_MONOTONIC on the same machine, so they can be subtracted
        // directly.
        delays.push_back(double(ns - frames[seq - 1].ns) / double(kNsPerMs));
    }
    r.missing = r.sent - r.messages;
    std::sort(delays.begin(), delays.end());
    // The nearest rank in the sorted delays: of 10 values, 0.50 gives rank 5, index 4, and 0.99
    // gives 9.9, rounded up to rank 10, index 9. So the figure is a delay that really occurred,
    // not one between two.
    const auto at = [&delays](double q) {
        return delays.empty() ? 0.0 : delays[std::min(delays.size() - 1, std::size_t(std::ceil(q * double(delays.size()))) - 1)];
    };
    r.p50Ms = at(0.50);
    r.p99Ms = at(0.99);
    r.maxMs = delays.empty() ? 0 : delays.back();
    return r;
}

} // namespace

int main(int argc, char **argv)
{
    Options o;
    o.bin = selfDir();
    // These tell a value that was given from a default, so that --smoke shortens only what the
    // user left open, wherever it stands on the command line.
    bool costGiven = false, lossGiven = false, roundsGiven = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const auto value = [&] { return optionValue("tilt-recordbench", argc, argv, i); };
        if (a == "--help") {
            usage();
            return 0;
        } else if (a == "--bin") {
            o.bin = value();
        } else if (a == "--cost-frames") {
            // Text that is not a number converts to 0 and is refused by the range check after the
            // loop; the other numeric options are caught the same way.
            o.costFrames = std::strtoull(value().c_str(), nullptr, 10);
            costGiven = true;
        } else if (a == "--cost-period-ms") {
            o.costPeriodMs = std::atoi(value().c_str());
        } else if (a == "--loss-frames") {
            o.lossFrames = std::strtoull(value().c_str(), nullptr, 10);
            lossGiven = true;
        } else if (a == "--loss-period-ms") {
            o.lossPeriodMs = std::atoi(value().c_str());
        } else if (a == "--keep") {
            o.keepDir = value();
        } else if (a == "--rounds") {
            o.rounds = std::atoi(value().c_str());
            roundsGiven = true;
        } else if (a == "--against") {
            o.againstDir = value();
        } else if (a == "--cost-only") {
            o.costOnly = true;
        } else if (a == "--in-turn") {
            o.inTurn = true;
        } else if (a == "--recorder-arg") {
            o.recorderArgs.push_back(value());
        } else if (a == "--smoke") {
            o.smoke = true;
        } else {
            std::fprintf(stderr, "tilt-recordbench: unknown option '%s' (see --help)\n", a.c_str());
            return 2;
        }
    }
    if (o.smoke) {
        if (!roundsGiven)
            o.rounds = 1;
        if (!costGiven)
            o.costFrames = 300;
        if (!lossGiven)
            o.lossFrames = 300;
    }
    if (o.costFrames < 10 || o.lossFrames < 10 || o.costPeriodMs < 16 || o.lossPeriodMs < 16) {
        std::fputs("tilt-recordbench: at least 10 frames a run and a period of 16 ms or more\n", stderr);
        return 2;
    }
    if (o.rounds < 1) {
        std::fputs("tilt-recordbench: --rounds: at least 1\n", stderr);
        return 2;
    }
    // Checked before anything is started, so that a wrong folder does not show only after the
    // first program of a round has been measured.
    if (!o.againstDir.empty() && !isExecutable(o.againstDir + "/tilt-record")) {
        std::fprintf(stderr, "tilt-recordbench: --against: no tilt-record in %s\n", o.againstDir.c_str());
        return 2;
    }
    // Has to come before the first child is started, or a Ctrl-C in between would leave it
    // running.
    killChildrenOnStopSignals();
    mosquitto_lib_init();
    try {
        std::printf("### tilt-record against the floor program\n\n"
                    "A frame every %d ms, bytes at the wire's pace, each program on a simulator of its own, %s; "
                    "CPU from the first frame to the last, in %% of one core.\n\n",
                    o.costPeriodMs, o.inTurn ? "one after the other" : "all at once");
        const std::string againstName = "tilt-record (" + o.againstDir + ")";
        std::vector<std::string> ratios;
        std::vector<double> values;
        for (int round = 1; round <= o.rounds; ++round) {
            std::vector<std::pair<std::string, std::string>> programs = {{program(o, "tilt-record"), "tilt-record"}};
            if (!o.againstDir.empty())
                programs.push_back({o.againstDir + "/tilt-record", againstName});
            // One after the other, the two recorders take turns at going first, so that a load
            // that grows or falls over a round weighs on both alike.
            if (o.inTurn && round % 2 == 0)
                std::swap(programs.front(), programs.back());
            // The empty path marks the floor program for CostRun. It is added after the swap and
            // so stands last in every round, which results.back() below depends on.
            programs.push_back({std::string(), "tilt-floor"});
            std::vector<CostResult> results = costRound(o, programs);
            // Puts this build's recorder back in front after a round in which it went second, so
            // that the table and the ratios read the same in each round.
            if (results[0].program != "tilt-record")
                std::swap(results[0], results[1]);
            if (o.rounds > 1)
                std::printf("Round %d of %d:\n\n", round, o.rounds);
            std::printf("| program | frames sent | in the log | CPU %% (sched) | CPU %% (stat) | wake-ups/s | peak RSS kB |\n"
                        "|---|---|---|---|---|---|---|\n");
            for (const CostResult &c : results)
                std::printf("| %s | %llu | %llu | %.2f | %.2f | %.0f | %ld |\n", c.program.c_str(),
                            static_cast<unsigned long long>(c.sent), static_cast<unsigned long long>(c.logged),
                            c.cpu.runPercent, c.cpu.statPercent, c.cpu.wakeupsPerSecond, c.rssKb);
            const CostResult &floor = results.back();
            // For example 0.60 % against the floor's 0.40 % is 1.50x, just within the goal. A
            // floor without measured run time gives 0 instead of a division by zero.
            const auto ratioOf = [&floor](const CostResult &c) {
                return floor.cpu.runPercent > 0 ? c.cpu.runPercent / floor.cpu.runPercent : 0.0;
            };
            char line[256];
            values.push_back(ratioOf(results[0]));
            std::snprintf(line, sizeof line, "%.2fx", values.back());
            std::string summary = line;
            std::printf("\ntilt-record / floor CPU: %s (goal: at most 1.5x)", line);
            if (!o.againstDir.empty()) {
                std::snprintf(line, sizeof line, "%.2fx", ratioOf(results[1]));
                summary += std::string(" (against: ") + line + ")";
                std::printf("; %s / floor: %s", againstName.c_str(), line);
            }
            std::printf("\n\n");
            // Into a file or a pipe, stdout is held back in a buffer, and the stop-signal handler
            // ends the process without flushing it. This way the finished rounds are kept.
            std::fflush(stdout);
            ratios.push_back(summary);
        }
        if (o.rounds > 1) {
            std::string all;
            for (const std::string &r : ratios)
                all += (all.empty() ? "" : ", ") + r;
            std::printf("tilt-record / floor CPU, round by round: %s\n\n", all.c_str());
            // A round's figures move with where the machine's scheduler puts each program; the
            // median of the rounds stands for the run.
            std::sort(values.begin(), values.end());
            const std::size_t n = values.size();
            // An even number of rounds has no middle one, so the two in the middle are averaged:
            // 1.2, 1.3, 1.5 and 1.9 give 1.4. The sort changes only `values`; `ratios` keeps the
            // order of the rounds for the line above.
            const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
            std::printf("tilt-record / floor CPU, the median of %zu rounds: %.2fx (goal: at most 1.5x)\n\n", n, median);
        }
        if (o.costOnly)
            return 0;
        const LossResult loss = lossRun(o);

        std::printf("### tilt-record: loss and MQTT latency\n\n"
                    "%llu frames, a frame every %d ms written whole; log, CSV and MQTT (QoS 1) at once.\n\n",
                    static_cast<unsigned long long>(o.lossFrames), o.lossPeriodMs);
        std::printf("| sent | in the log | CSV rows | messages | missing | twice | not matching | "
                    "latency p50 ms | p99 ms | max ms | CPU %% | peak RSS kB |\n"
                    "|---|---|---|---|---|---|---|---|---|---|---|---|\n");
        std::printf("| %llu | %llu | %llu | %llu | %llu | %llu | %llu | %.2f | %.2f | %.2f | %.2f | %ld |\n",
                    static_cast<unsigned long long>(loss.sent), static_cast<unsigned long long>(loss.logged),
                    static_cast<unsigned long long>(loss.csvRows), static_cast<unsigned long long>(loss.messages),
                    static_cast<unsigned long long>(loss.missing), static_cast<unsigned long long>(loss.duplicates),
                    static_cast<unsigned long long>(loss.mismatched), loss.p50Ms, loss.p99Ms, loss.maxMs,
                    loss.cpu.runPercent, loss.rssKb);
        std::printf("\nLatency: from the simulator's write of a frame's last byte to the subscriber's receipt of its "
                    "message (goal: p99 at most 20 ms).\n");
    } catch (const BenchError &e) {
        // By now the unwinding has stopped the children and removed the temporary folders. Status
        // 1 means that a measurement could not be taken, 2 that the command line was wrong.
        std::fprintf(stderr, "tilt-recordbench: %s\n", e.what());
        return 1;
    }
    // A missed goal also ends with 0: the goals are printed beside the figures for the reader to
    // compare, and the status does not depend on them.
    return 0;
}
