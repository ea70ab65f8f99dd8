#pragma once

#include "readings/curvelevels.h"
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

// The readings of a run for viewing, in bounded memory: every reading of the newest span at full
// resolution, and the whole run in levels of buckets (CurveLevels), each level coarser and
// reaching further back; the last one grows, so the whole run stays viewable however long it lasts.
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

    const CurveLevels &levels() const { return m_levels; }

    // The steady time of the oldest reading that level `level` still has (-1: full resolution).
    qint64 reachNs(int level) const;

    // The items (readings, or buckets of a level) in [t0, t1]. Level -1 is the full resolution:
    // positions in samples().
    using Range = CurveLevels::Range;
    // The finest source that reaches back to t0 and has at most `maxItems` items in [t0, t1];
    // the whole-run level when none does.
    Range select(qint64 t0Ns, qint64 t1Ns, qint64 maxItems) const;

    // Memory held by the store's items, in bytes.
    std::size_t bytesHeld() const;

private:
    Config m_config;
    Ring<TrendSample> m_samples;
    CurveLevels m_levels;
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

// One pixel column of a plot (see CurveColumn).
using PlotColumn = CurveColumn;

// [t0, t1) cut into `columns` columns of equal time. The work is bounded by the columns, not by
// the readings in the span: at most `itemsPerColumn` items per column are visited, taken from
// the finest level that has few enough. Readings further apart than kLivePauseNs are a pause
// that no bucket's band is drawn across.
inline constexpr qint64 kLivePauseNs = 2'500'000'000;
std::vector<PlotColumn> decimate(const TrendStore &store, qint64 t0Ns, qint64 t1Ns, int columns,
                                 int itemsPerColumn = 16);

} // namespace tilt
