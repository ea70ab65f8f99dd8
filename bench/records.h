#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tilt::bench {

// One frame as the simulator's trace has it: when its last byte was written (CLOCK_MONOTONIC)
// and the two angle texts it carries.
struct SentFrame {
    std::int64_t ns = 0;
    std::string x;
    std::string y;
};

// The frames of a trace (sound, bad, split and back-to-back ones; junk blocks are skipped).
std::vector<SentFrame> readTrace(const std::string &path);

// The simulator's key=value counters.
std::map<std::string, std::uint64_t> readStats(const std::string &path);

// One record line of a working log and when the harness first saw it complete.
struct LogRecord {
    std::int64_t seenNs = 0;
    std::int64_t number = 0;
    std::string x;
    std::string y;
};

// Splits a GBK record line (CR LF taken off): the number field, then X轴：<x>, two spaces,
// Y轴：<y>, two spaces, the stamps. False when the line is not a record.
bool parseRecordLine(const std::string &line, LogRecord &record);

// Follows a log file as it grows: inotify on its folder wakes the harness at every write,
// and each complete line is timed at the wake-up that brought it.
class LogWatch {
public:
    LogWatch(const std::string &dir, const std::string &fileName);
    ~LogWatch();
    LogWatch(const LogWatch &) = delete;
    LogWatch &operator=(const LogWatch &) = delete;

    // Waits up to `timeoutNs` for a change and takes in what is new. True when lines came.
    bool wait(std::int64_t timeoutNs);

    const std::vector<LogRecord> &records() const { return m_records; }
    std::size_t badLines() const { return m_badLines; }

private:
    void collect(std::int64_t now);

    std::string m_path;
    int m_inotify = -1;
    int m_file = -1;
    std::int64_t m_offset = 0;
    std::string m_partial;
    std::vector<LogRecord> m_records;
    std::size_t m_badLines = 0;
};

// Which record logged which frame, and how long after its last byte.
struct Matching {
    std::size_t matched = 0;
    std::size_t unmatched = 0;        // records that carry no frame sent before them
    std::size_t stampedLate = 0;      // matched, but the trace's time is after the record's
    std::vector<double> latencyMs;    // one per matched record that was stamped in time
};

// Records and frames both run in order; a record belongs to the latest frame with its angles
// whose last byte left before the record appeared, and never to an earlier frame than the
// previous record's. (A lost frame is then skipped even when its neighbour has the same angles.)
// The simulator stamps a frame after its write returns; when it is descheduled in between, the
// stamp can come after the console has already logged the frame. Stamps up to kStampSlackNs
// late still match, but give no latency. (The next frame leaves at least a period, 16 ms or
// more, after this one, so it is never in reach.)
inline constexpr std::int64_t kStampSlackNs = 5'000'000;
Matching matchRecords(const std::vector<SentFrame> &frames, const std::vector<LogRecord> &records);

struct Percentiles {
    double p50 = 0;
    double p99 = 0;
    double max = 0;
    std::size_t count = 0;
};
Percentiles percentiles(std::vector<double> values);

} // namespace tilt::bench
