/*
 * Measures how long a sent frame takes to show up in a log. One side reads the sent frames and the
 * counters from finished files; the other follows the growing log, where wait() wakes on a folder
 * event and collect() cuts the new bytes into records. Both sides keep angles as text, so
 * matchRecords() can pair them by plain string equality, and percentiles() then condenses the
 * delays. Matching relies on frames and records being in time order.
 */
#include "bench/records.h"

#include "bench/proc.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sstream>
#include <sys/inotify.h>
#include <unistd.h>

namespace tilt::bench {

namespace {

// "X轴：" and "Y轴：" in GBK: 轴 is D6 E1, the full-width colon A3 BA.
constexpr char kXLabel[] = "X\xD6\xE1\xA3\xBA";
constexpr char kYLabel[] = "Y\xD6\xE1\xA3\xBA";
constexpr std::size_t kNumberField = 6;

bool isFrameKind(const std::string &kind)
{
    return kind == "ok" || kind == "bad" || kind == "split" || kind == "b2b";
}

} // namespace

std::vector<SentFrame> readTrace(const std::string &path)
{
    std::vector<SentFrame> frames;
    std::istringstream in(readFile(path));
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream f(line);
        std::string seq, kind, hex;
        SentFrame frame;
        // The kind is tested in mid-chain, so a line of another kind or with a missing field fails
        // the condition and adds nothing.
        if (f >> seq >> frame.ns >> kind && isFrameKind(kind) && f >> hex >> frame.x >> frame.y)
            frames.push_back(std::move(frame));
    }
    return frames;
}

std::map<std::string, std::uint64_t> readStats(const std::string &path)
{
    std::map<std::string, std::uint64_t> stats;
    std::istringstream in(readFile(path));
    std::string line;
    while (std::getline(in, line)) {
        const std::size_t eq = line.find('=');
        // The split is at the first equals sign. A repeated key keeps its last value, and a value
        // without leading digits reads as 0.
        if (eq != std::string::npos)
            stats[line.substr(0, eq)] = std::strtoull(line.c_str() + eq + 1, nullptr, 10);
    }
    return stats;
}

bool parseRecordLine(const std::string &line, LogRecord &record)
{
    if (line.size() < kNumberField)
        return false;
    const std::string number = line.substr(0, kNumberField);
    record.number = std::atoll(number.c_str());
    // The label must start at byte 6, right after the number field. It is 5 bytes long in GBK, so
    // the x text starts at byte 11; with x "0.123" the Y label is expected at byte 18.
    const std::size_t x = line.find(kXLabel, kNumberField);
    if (x != kNumberField)
        return false;
    const std::size_t xStart = x + std::strlen(kXLabel);
    const std::size_t xEnd = line.find("  ", xStart);
    if (xEnd == std::string::npos || line.compare(xEnd + 2, std::strlen(kYLabel), kYLabel) != 0)
        return false;
    const std::size_t yStart = xEnd + 2 + std::strlen(kYLabel);
    const std::size_t yEnd = line.find("  ", yStart);
    if (yEnd == std::string::npos)
        return false;
    record.x = line.substr(xStart, xEnd - xStart);
    record.y = line.substr(yStart, yEnd - yStart);
    // The trace writes the point; a console under another locale may write a comma.
    std::replace(record.x.begin(), record.x.end(), ',', '.');
    std::replace(record.y.begin(), record.y.end(), ',', '.');
    return true;
}

LogWatch::LogWatch(const std::string &dir, const std::string &fileName) : m_path(dir + '/' + fileName)
{
    // Non-blocking mode is what ends the draining loop in wait(): once no event is left, read()
    // fails instead of blocking.
    m_inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // Watching the folder rather than the file lets the watch start before the log exists.
    if (m_inotify < 0 || ::inotify_add_watch(m_inotify, dir.c_str(), IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO) < 0)
        throw BenchError("inotify on " + dir + ": " + std::strerror(errno));
}

LogWatch::~LogWatch()
{
    if (m_file >= 0)
        ::close(m_file);
    if (m_inotify >= 0)
        ::close(m_inotify);
}

bool LogWatch::wait(std::int64_t timeoutNs)
{
    pollfd p{m_inotify, POLLIN, 0};
    const timespec t{time_t(timeoutNs / kNsPerSecond), long(timeoutNs % kNsPerSecond)};
    if (::ppoll(&p, 1, &t, nullptr) <= 0)
        return false;
    // The clock is read before any file work, so reading and parsing do not add to the latency.
    // Lines completed in the same pass share this time.
    const std::int64_t now = monoNs();
    alignas(inotify_event) char buf[8192];
    // Events only serve as a wake-up, so their content is dropped. Draining comes before
    // collect(): a write that lands later queues a new event and wakes the next wait().
    while (::read(m_inotify, buf, sizeof buf) > 0) {
    }
    const std::size_t before = m_records.size();
    collect(now);
    return m_records.size() > before;
}

void LogWatch::collect(std::int64_t now)
{
    if (m_file < 0) {
        m_file = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
        if (m_file < 0)
            return;
    }
    char buf[65536];
    while (true) {
        const ssize_t n = ::pread(m_file, buf, sizeof buf, m_offset);
        if (n <= 0)
            break;
        m_offset += n;
        m_partial.append(buf, std::size_t(n));
    }
    std::size_t start = 0;
    // Only CR LF completes a line. From "ab\r\ncd" the loop takes "ab", and "cd" stays in
    // m_partial until its own line end arrives, even if CR and LF come in separate reads.
    for (std::size_t nl; (nl = m_partial.find("\r\n", start)) != std::string::npos; start = nl + 2) {
        LogRecord r;
        r.seenNs = now;
        if (parseRecordLine(m_partial.substr(start, nl - start), r))
            m_records.push_back(std::move(r));
        else
            ++m_badLines;
    }
    m_partial.erase(0, start);
}

Matching matchRecords(const std::vector<SentFrame> &frames, const std::vector<LogRecord> &records)
{
    Matching m;
    std::size_t next = 0; // the first frame the next record may belong to
    for (const LogRecord &r : records) {
        std::size_t found = SIZE_MAX;
        // There is no break on a match, so the latest candidate wins. With equal angles at 0, 20
        // and 40 ms and a record seen at 30 ms, the 40 ms frame is out of reach, the 20 ms one is
        // taken and the latency is 10 ms.
        for (std::size_t k = next; k < frames.size() && frames[k].ns < r.seenNs + kStampSlackNs; ++k) {
            if (frames[k].x == r.x && frames[k].y == r.y)
                found = k;
        }
        // An unmatched record leaves next where it was, so it uses up no frame.
        if (found == SIZE_MAX) {
            ++m.unmatched;
            continue;
        }
        ++m.matched;
        if (frames[found].ns >= r.seenNs)
            ++m.stampedLate;
        else
            m.latencyMs.push_back(double(r.seenNs - frames[found].ns) / double(kNsPerMs));
        next = found + 1;
    }
    return m;
}

Percentiles percentiles(std::vector<double> values)
{
    Percentiles p;
    p.count = values.size();
    if (values.empty())
        return p;
    std::sort(values.begin(), values.end());
    // Nearest rank: the smallest value with at least that share of the values at or below it.
    const auto rank = [&values](double q) {
        // With 10 values, p50 gives rank 5, index 4, and p99 gives 9.9, rounded up to rank 10, the
        // largest value.
        const std::size_t r = std::size_t(std::ceil(q * double(values.size())));
        return values[std::clamp<std::size_t>(r, 1, values.size()) - 1];
    };
    p.p50 = rank(0.50);
    p.p99 = rank(0.99);
    p.max = values.back();
    return p;
}

} // namespace tilt::bench
