#pragma once

#include "readings/reading.h"
#include "readings/runningstats.h"

#include <cstdint>
#include <limits>
#include <vector>

namespace tilt {

// One reading as the store keeps it: 48 bytes, everything the plots and the CSV need.
struct TrendSample {
    static constexpr std::int32_t kNoTemperature = std::numeric_limits<std::int32_t>::min();

    qint64 monoNs = 0;
    qint64 wallMs = 0;      // milliseconds since the epoch
    qint64 recordNo = 0;
    qint32 utcOffsetS = 0;  // of the local time when it was read
    std::int32_t xMicroDeg = 0;
    std::int32_t yMicroDeg = 0;
    std::int32_t temperatureMilliC = kNoTemperature;
    std::uint16_t xRaw = 0;
    std::uint16_t yRaw = 0;
    std::uint8_t address = 0;
    bool checksumOk = false;
    ReadingSource source = ReadingSource::Frame;

    // The unit of the store's statistics and plot columns.
    double xMilli() const { return xMicroDeg / 1000.0; }
    double yMilli() const { return yMicroDeg / 1000.0; }
};

TrendSample toSample(const Reading &reading);
Reading toReading(const TrendSample &sample);

// The lowest and highest value of the damaged readings of a span (millidegrees).
struct Extent {
    double lo = 0;
    double hi = 0;
};

// A run of consecutive readings reduced to what a plot and the statistics need. The angles of
// sound readings and those of damaged ones are kept apart: a damaged frame's values may be
// anything, and must neither move the curve nor the statistics, yet be seen.
struct TrendBucket {
    qint64 firstNs = 0;
    qint64 lastNs = 0;
    qint64 count = 0;        // readings, sound and damaged
    qint64 damaged = 0;
    RunningStats x;          // sound readings only, in millidegrees
    RunningStats y;
    Extent damagedX;
    Extent damagedY;

    void add(const TrendSample &s);
    void merge(const TrendBucket &later);
};

// A ring of the newest `capacity` items, each with its index in the run (0 for the first ever).
template <typename T>
class Ring {
public:
    explicit Ring(std::size_t capacity) : m_capacity(capacity) {}

    void push(const T &item)
    {
        if (m_items.size() < m_capacity) {
            m_items.push_back(item);
        } else {
            m_items[m_head] = item;
            m_head = (m_head + 1) % m_capacity;
            ++m_first;
        }
    }
    std::size_t size() const { return m_items.size(); }
    bool isEmpty() const { return m_items.empty(); }
    std::size_t capacity() const { return m_capacity; }
    // The run index of the oldest item held; items before it were let go.
    qint64 firstIndex() const { return m_first; }
    qint64 endIndex() const { return m_first + qint64(m_items.size()); }
    // By position from the oldest.
    const T &at(std::size_t i) const { return m_items[(m_head + i) % m_items.size()]; }
    const T &back() const { return at(m_items.size() - 1); }
    // Puts `items` in place of everything held, the run index of the first kept as it was.
    void assign(std::vector<T> items)
    {
        m_items = std::move(items);
        m_head = 0;
    }
    std::size_t bytesHeld() const { return m_items.capacity() * sizeof(T); }
    void clear()
    {
        m_items.clear();
        m_head = 0;
        m_first = 0;
    }

private:
    std::vector<T> m_items;
    std::size_t m_capacity;
    std::size_t m_head = 0;
    qint64 m_first = 0;
};

// The readings of a run for viewing, in bounded memory: every reading of the newest span at full
// resolution, and the whole run in levels of buckets, each level coarser and reaching further
// back. Each level always covers up to the newest reading (its last bucket is open), so a view
// draws from one level alone. The last level never lets anything go: when it is full, pairs of
// its buckets merge and its width doubles, so the whole run stays viewable however long it lasts.
// A bucket keeps the extremes of its readings, so a minimum and a maximum survive every step.
class TrendStore {
public:
    struct Config {
        std::size_t fullResolution = std::size_t(1) << 18; // 262,144: 99 minutes at 44 frames/s
        // Per level: readings per bucket and buckets held. The last entry is the whole-run level.
        std::vector<std::pair<qint64, std::size_t>> levels = {
            {16, std::size_t(1) << 16},   // 1,048,576 readings: 6.6 h at 44 frames/s
            {256, std::size_t(1) << 14},  // 4,194,304 readings: 26 h
            {4096, std::size_t(1) << 13}, // the whole run, widening as it grows
        };
    };

    TrendStore();
    explicit TrendStore(Config config);

    // Readings arrive in the order read; their steady times never go back.
    void add(const Reading &reading);
    void add(const TrendSample &sample);
    void clear();

    qint64 total() const { return m_samples.endIndex(); }
    bool isEmpty() const { return total() == 0; }
    const Ring<TrendSample> &samples() const { return m_samples; }
    // Readings that fell out of the full resolution (still in the levels and in the log).
    qint64 letGo() const { return m_samples.firstIndex(); }
    const TrendSample &latest() const { return m_samples.back(); }

    struct Level {
        qint64 width = 0;
        Ring<TrendBucket> done;
        TrendBucket open;
        bool grows = false;
        explicit Level(std::size_t capacity) : done(capacity) {}
    };
    const std::vector<Level> &levels() const { return m_levels; }

    // The steady time of the oldest reading that level `level` still has (-1: full resolution).
    qint64 reachNs(int level) const;

    // The items (readings, or buckets of a level) in [t0, t1]: indices into the ring and, for a
    // level, whether its open bucket is among them.
    struct Range {
        int level = -1;
        std::size_t begin = 0;
        std::size_t end = 0;
        bool open = false;
        qint64 items() const { return qint64(end - begin) + (open ? 1 : 0); }
    };
    // The finest source that reaches back to t0 and has at most `maxItems` items in [t0, t1];
    // the whole-run level when none does.
    Range select(qint64 t0Ns, qint64 t1Ns, qint64 maxItems) const;

    // Memory held by the store's items, in bytes.
    std::size_t bytesHeld() const;

private:
    Range rangeIn(int level, qint64 t0Ns, qint64 t1Ns) const;
    void addToLevels(const TrendSample &s);

    Config m_config;
    Ring<TrendSample> m_samples;
    std::vector<Level> m_levels;
};

// The statistics of the readings of [t0, t1]: the finest source with at most `maxItems` items.
// At full resolution they are exact; from a level, a bucket counts when its middle is in the span.
struct SpanSummary {
    RunningStats x; // sound readings, millidegrees
    RunningStats y;
    qint64 readings = 0;
    qint64 damaged = 0;
};
SpanSummary summarize(const TrendStore &store, qint64 t0Ns, qint64 t1Ns, qint64 maxItems = 20000);

// One pixel column of a plot: the extremes of the sound readings in it, the first and the last
// of them (to join the columns), and the extremes of the damaged ones.
struct PlotColumn {
    qint64 firstNs = 0;
    qint64 lastNs = 0;
    qint64 sound = 0;
    qint64 damaged = 0;
    double xMin = 0, xMax = 0, xFirst = 0, xLast = 0; // millidegrees
    double yMin = 0, yMax = 0, yFirst = 0, yLast = 0;
    Extent damagedX;
    Extent damagedY;
};

// [t0, t1) cut into `columns` columns of equal time. The work is bounded by the columns, not by
// the readings in the span: at most `itemsPerColumn` items per column are visited, taken from
// the finest level that has few enough.
std::vector<PlotColumn> decimate(const TrendStore &store, qint64 t0Ns, qint64 t1Ns, int columns,
                                 int itemsPerColumn = 16);

} // namespace tilt
