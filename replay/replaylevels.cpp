// The downsampled levels of a kept run: the columns of a plot and the statistics of a span from
// the files' levels and, for close views and the ends of a span, from the files themselves.
#include "replay/replayrun.h"

#include <algorithm>
#include <cmath>

namespace tilt {

CurveLevels keptFileLevels()
{
    // Enough levels for any file: the last one's buckets hold 2^30 readings.
    std::vector<CurveLevels::LevelSize> sizes;
    for (qint64 width = ReplayRun::kBucketSize; width <= qint64(1) << 30; width *= ReplayRun::kLevelFactor)
        sizes.push_back({width, 0});
    return CurveLevels(sizes, false);
}

namespace {

void putSamples(ColumnPlacer &placer, const std::vector<ReplaySample> &samples)
{
    placer.putReadings(samples.size(), [&samples](std::size_t i) {
        const ReplaySample &s = samples[i];
        return CurveReading{s.ns, s.xMicroDeg, s.yMicroDeg, s.checksumOk};
    });
}

} // namespace

void ReplayRun::rebuildLevels(ReplayFile &file)
{
    file.levels.trim();
}

std::vector<ReplayRun::Column> ReplayRun::columns(qint64 t0, qint64 t1, int count) const
{
    ColumnPlacer placer(t0, t1, count);
    if (count <= 0 || t1 <= t0)
        return placer.take();
    for (int fi = 0; fi < int(m_files.size()); ++fi) {
        const ReplayFile &file = m_files[std::size_t(fi)];
        if (file.records == 0 || file.lastNs < t0 || file.firstNs >= t1)
            continue;
        placer.beginRun(file.gapNs);
        const CurveLevels::Range lowest = file.levels.rangeIn(0, t0, t1 - 1);
        const qint64 first = qint64(lowest.begin) * kBucketSize;
        const qint64 end = std::min(file.records, (qint64(lowest.end) + (lowest.tail ? 1 : 0)) * kBucketSize);
        // Fewer readings than a bucket a column: the buckets would be wider than the columns
        // and draw a staircase, so the readings themselves are read back.
        if (end - first < qint64(count) * kBucketSize) {
            if (const std::vector<ReplaySample> *samples = cached(fi, first, end)) {
                // The cache holds a margin on either side, which falls outside the span.
                putSamples(placer, *samples);
                continue;
            }
        }
        // The coarsest level that still has a bucket for every column: a coarser one would make
        // a bucket wider than a column, and the curve a staircase.
        // A bucket across an outage is drawn from its readings, read back.
        file.levels.place(placer, file.levels.select(t0, t1 - 1, qint64(count) * kLevelFactor), [&](qint64 from, qint64 to) {
            std::vector<ReplaySample> samples;
            if (!readSamples(fi, from, to, samples))
                return false;
            putSamples(placer, samples);
            return true;
        });
    }
    return placer.take();
}

ReplayRun::Stats ReplayRun::summarize(qint64 t0, qint64 t1) const
{
    Stats st;
    RunningStats x, y; // millidegrees
    struct Best {
        bool set = false;
        std::int32_t value = 0;
        int file = 0;
        qint64 ordinal = 0;
    } xMin, xMax, yMin, yMax;
    auto offer = [](Best &best, std::int32_t value, int file, qint64 ordinal, bool lower) {
        if (!best.set || (lower ? value < best.value : value > best.value))
            best = {true, value, file, ordinal};
    };
    for (int fi = 0; fi < int(m_files.size()); ++fi) {
        const ReplayFile &file = m_files[std::size_t(fi)];
        if (file.records == 0 || file.lastNs < t0 || file.firstNs > t1)
            continue;
        const qint64 o0 = ordinalAt(fi, t0);
        const qint64 o1 = t1 >= file.lastNs ? file.records : ordinalAt(fi, t1 + 1);
        if (o1 <= o0)
            continue;
        auto addBucket = [&](const CurveBucket &b, qint64 base) {
            st.readings += b.count();
            st.damaged += b.damaged;
            if (b.sound == 0)
                return;
            x.merge(b.xStats());
            y.merge(b.yStats());
            offer(xMin, b.xMin, fi, base + b.xMinAt, true);
            offer(xMax, b.xMax, fi, base + b.xMaxAt, false);
            offer(yMin, b.yMin, fi, base + b.yMinAt, true);
            offer(yMax, b.yMax, fi, base + b.yMaxAt, false);
        };
        auto addSamples = [&](qint64 from, qint64 to) {
            std::vector<ReplaySample> samples;
            if (!readSamples(fi, from, to, samples))
                return;
            for (const ReplaySample &s : samples)
                addBucket(CurveBucket::single(s.ns, s.xMicroDeg, s.yMicroDeg, s.checksumOk), s.ordinal);
        };
        // Whole buckets from the coarsest level that fits, the ends from the file.
        qint64 pos = o0;
        const qint64 headEnd = std::min(o1, (o0 + kBucketSize - 1) / kBucketSize * kBucketSize);
        addSamples(pos, headEnd);
        pos = headEnd;
        while (pos + kBucketSize <= o1) {
            std::size_t level = 0;
            qint64 width = kBucketSize;
            while (level + 1 < file.levels.size() && pos % (width * kLevelFactor) == 0 && pos + width * kLevelFactor <= o1) {
                ++level;
                width *= kLevelFactor;
            }
            // A whole bucket: the levels hand a bucket up as soon as its last reading is in.
            addBucket(file.levels[level].done.at(std::size_t(pos / width)), pos);
            pos += width;
        }
        addSamples(pos, o1);
    }
    st.sound = x.count;
    if (st.sound > 0) {
        st.xMean = x.mean;
        st.yMean = y.mean;
        st.xSpread = x.stddev();
        st.ySpread = y.stddev();
        auto fill = [&](Extreme &e, const Best &b) {
            e.value = b.value / 1000.0;
            std::vector<ReplaySample> one;
            if (readSamples(b.file, b.ordinal, b.ordinal + 1, one) && !one.empty())
                e.at = one.front();
        };
        fill(st.xMin, xMin);
        fill(st.xMax, xMax);
        fill(st.yMin, yMin);
        fill(st.yMax, yMax);
    }
    return st;
}

} // namespace tilt
