// The downsampled levels of a run: buckets that keep every extreme, the columns of a plot and
// the exact statistics of a span from them.
#include "replay/replayrun.h"

#include <algorithm>
#include <cmath>

namespace tilt {

namespace {

// Sums of squares of a week of readings times their count pass 64 bits.
__extension__ typedef __int128 Wide;

} // namespace

void ReplayBucket::add(std::int32_t xMicroDeg, std::int32_t yMicroDeg, bool isSound, qint32 at)
{
    const std::int32_t x = milliDegrees(xMicroDeg);
    const std::int32_t y = milliDegrees(yMicroDeg);
    if (isSound) {
        if (sound == 0) {
            xMin = xMax = xFirst = x;
            yMin = yMax = yFirst = y;
            xMinAt = xMaxAt = yMinAt = yMaxAt = at;
        }
        if (x < xMin) { xMin = x; xMinAt = at; }
        if (x > xMax) { xMax = x; xMaxAt = at; }
        if (y < yMin) { yMin = y; yMinAt = at; }
        if (y > yMax) { yMax = y; yMaxAt = at; }
        xLast = x;
        yLast = y;
        sx += x;
        sxx += qint64(x) * x;
        sy += y;
        syy += qint64(y) * y;
        ++sound;
    } else {
        if (damaged == 0) {
            dxMin = dxMax = x;
            dyMin = dyMax = y;
        }
        dxMin = std::min(dxMin, x);
        dxMax = std::max(dxMax, x);
        dyMin = std::min(dyMin, y);
        dyMax = std::max(dyMax, y);
        ++damaged;
    }
}

void ReplayBucket::merge(const ReplayBucket &later, qint32 offset)
{
    if (sound + damaged == 0) {
        *this = later;
        xMinAt += offset; xMaxAt += offset; yMinAt += offset; yMaxAt += offset;
        return;
    }
    lastNs = later.lastNs;
    if (later.sound > 0) {
        if (sound == 0) {
            xMin = later.xMin; xMax = later.xMax; yMin = later.yMin; yMax = later.yMax;
            xMinAt = later.xMinAt + offset; xMaxAt = later.xMaxAt + offset;
            yMinAt = later.yMinAt + offset; yMaxAt = later.yMaxAt + offset;
            xFirst = later.xFirst;
            yFirst = later.yFirst;
        } else {
            if (later.xMin < xMin) { xMin = later.xMin; xMinAt = later.xMinAt + offset; }
            if (later.xMax > xMax) { xMax = later.xMax; xMaxAt = later.xMaxAt + offset; }
            if (later.yMin < yMin) { yMin = later.yMin; yMinAt = later.yMinAt + offset; }
            if (later.yMax > yMax) { yMax = later.yMax; yMaxAt = later.yMaxAt + offset; }
        }
        xLast = later.xLast;
        yLast = later.yLast;
        sx += later.sx; sxx += later.sxx; sy += later.sy; syy += later.syy;
        sound += later.sound;
    }
    if (later.damaged > 0) {
        if (damaged == 0) {
            dxMin = later.dxMin; dxMax = later.dxMax; dyMin = later.dyMin; dyMax = later.dyMax;
        } else {
            dxMin = std::min(dxMin, later.dxMin); dxMax = std::max(dxMax, later.dxMax);
            dyMin = std::min(dyMin, later.dyMin); dyMax = std::max(dyMax, later.dyMax);
        }
        damaged += later.damaged;
    }
}

void ReplayRun::rebuildLevels(ReplayFile &file)
{
    if (file.levels.empty())
        file.levels.resize(1);
    std::vector<ReplayBucket> &b0 = file.levels[0];
    if (file.format == ReplayFormat::Log && !file.minutes.empty() && !file.dates.localeName.isEmpty()) {
        for (std::size_t i = 0; i < b0.size(); ++i) {
            const qint64 first = qint64(i) * kBucketSize;
            const qint64 last = std::min(file.records, first + kBucketSize) - 1;
            b0[i].firstNs = logTimeNs(file, first);
            b0[i].lastNs = logTimeNs(file, last);
        }
        if (file.records > 0)
            file.csvLastNs = b0.back().lastNs;
    }
    file.levels.resize(1);
    qint64 width = kBucketSize;
    while (file.levels.back().size() > 1) {
        const std::vector<ReplayBucket> &fine = file.levels.back();
        std::vector<ReplayBucket> coarse((fine.size() + kLevelFactor - 1) / kLevelFactor);
        for (std::size_t i = 0; i < fine.size(); ++i)
            coarse[i / kLevelFactor].merge(fine[i], qint32(qint64(i % kLevelFactor) * width));
        width *= kLevelFactor;
        file.levels.push_back(std::move(coarse));
    }
}

std::vector<ReplayRun::Column> ReplayRun::columns(qint64 t0, qint64 t1, int count) const
{
    std::vector<Column> cols(std::size_t(std::max(0, count)));
    if (count <= 0 || t1 <= t0)
        return cols;
    const double perNs = double(count) / double(t1 - t0);
    auto columnOf = [&](qint64 ns) { return qint64(std::floor(double(ns - t0) * perNs)); };
    for (int fi = 0; fi < int(m_files.size()); ++fi) {
        const ReplayFile &file = m_files[std::size_t(fi)];
        if (file.records == 0 || file.lastNs < t0 || file.firstNs >= t1)
            continue;
        const std::vector<ReplayBucket> &b0 = file.levels[0];
        const auto lo = std::lower_bound(b0.begin(), b0.end(), t0, [](const ReplayBucket &b, qint64 t) { return b.lastNs < t; });
        const auto hi = std::lower_bound(lo, b0.end(), t1, [](const ReplayBucket &b, qint64 t) { return b.firstNs < t; });
        const qint64 first = qint64(lo - b0.begin()) * kBucketSize;
        const qint64 end = std::min(file.records, qint64(hi - b0.begin()) * kBucketSize);
        qint64 prevCol = -1;
        qint64 prevNs = 0;
        bool any = false;
        // Puts one item (a reading or a bucket) into the columns it covers.
        auto place = [&](qint64 aNs, qint64 bNs, const ReplayBucket &b) {
            // By time, not by the rounded column: an instant just before t1 may round to `count`.
            if (bNs < t0 || aNs >= t1)
                return;
            const qint64 c0 = std::clamp<qint64>(columnOf(aNs), 0, count - 1);
            const qint64 c1 = std::clamp<qint64>(columnOf(bNs), c0, count - 1);
            const bool gap = !any || aNs - prevNs > file.gapNs;
            for (qint64 c = c0; c <= c1; ++c) {
                Column &col = cols[std::size_t(c)];
                if (b.sound > 0) {
                    if (col.sound == 0) {
                        col.xMin = b.xMin; col.xMax = b.xMax; col.yMin = b.yMin; col.yMax = b.yMax;
                        col.xFirst = b.xFirst; col.yFirst = b.yFirst;
                        col.joined = c == c0 ? (!gap && prevCol >= 0 && prevCol < c) : true;
                    } else {
                        col.xMin = std::min<double>(col.xMin, b.xMin); col.xMax = std::max<double>(col.xMax, b.xMax);
                        col.yMin = std::min<double>(col.yMin, b.yMin); col.yMax = std::max<double>(col.yMax, b.yMax);
                    }
                    col.xLast = b.xLast;
                    col.yLast = b.yLast;
                    col.sound += b.sound;
                }
                if (b.damaged > 0) {
                    if (col.damaged == 0) {
                        col.dxMin = b.dxMin; col.dxMax = b.dxMax; col.dyMin = b.dyMin; col.dyMax = b.dyMax;
                    } else {
                        col.dxMin = std::min<double>(col.dxMin, b.dxMin); col.dxMax = std::max<double>(col.dxMax, b.dxMax);
                        col.dyMin = std::min<double>(col.dyMin, b.dyMin); col.dyMax = std::max<double>(col.dyMax, b.dyMax);
                    }
                    col.damaged += b.damaged;
                }
            }
            if (b.sound > 0) {
                prevCol = c1;
                prevNs = bNs;
                any = true;
            }
        };
        const std::vector<ReplaySample> *samples = nullptr;
        // Fewer readings than a bucket a column: the buckets would be wider than the columns
        // and draw a staircase, so the readings themselves are read back.
        if (end - first < qint64(count) * kBucketSize)
            samples = cached(fi, first, end);
        if (samples) {
            for (const ReplaySample &s : *samples) {
                if (s.ordinal < first || s.ordinal >= end || s.ns < t0 || s.ns >= t1)
                    continue;
                ReplayBucket b;
                b.add(s.xMicroDeg, s.yMicroDeg, s.checksumOk, 0);
                place(s.ns, s.ns, b);
            }
            continue;
        }
        // The coarsest level that still has a bucket for every column: a coarser one would make
        // a bucket wider than a column, and the curve a staircase.
        std::size_t level = 0;
        qint64 width = kBucketSize;
        while (level + 1 < file.levels.size() && (end - first) / (width * kLevelFactor) >= qint64(count)) {
            ++level;
            width *= kLevelFactor;
        }
        const std::vector<ReplayBucket> &bl = file.levels[level];
        for (qint64 i = first / width; i < (end + width - 1) / width && i < qint64(bl.size()); ++i)
            place(bl[std::size_t(i)].firstNs, bl[std::size_t(i)].lastNs, bl[std::size_t(i)]);
    }
    return cols;
}

ReplayRun::Stats ReplayRun::summarize(qint64 t0, qint64 t1) const
{
    Stats st;
    qint64 sx = 0, sy = 0;
    Wide sxx = 0, syy = 0;
    struct Best {
        bool set = false;
        qint64 value = 0;
        int file = 0;
        qint64 ordinal = 0;
    } xMin, xMax, yMin, yMax;
    auto offer = [](Best &best, qint64 value, int file, qint64 ordinal, bool lower) {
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
        auto addBucket = [&](const ReplayBucket &b, qint64 base) {
            st.readings += b.sound + b.damaged;
            st.damaged += b.damaged;
            if (b.sound == 0)
                return;
            st.sound += b.sound;
            sx += b.sx; sxx += b.sxx; sy += b.sy; syy += b.syy;
            offer(xMin, b.xMin, fi, base + b.xMinAt, true);
            offer(xMax, b.xMax, fi, base + b.xMaxAt, false);
            offer(yMin, b.yMin, fi, base + b.yMinAt, true);
            offer(yMax, b.yMax, fi, base + b.yMaxAt, false);
        };
        auto addSamples = [&](qint64 from, qint64 to) {
            std::vector<ReplaySample> samples;
            if (!readSamples(fi, from, to, samples))
                return;
            for (const ReplaySample &s : samples) {
                ReplayBucket b;
                b.add(s.xMicroDeg, s.yMicroDeg, s.checksumOk, 0);
                addBucket(b, s.ordinal);
            }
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
            addBucket(file.levels[level][std::size_t(pos / width)], pos);
            pos += width;
        }
        addSamples(pos, o1);
    }
    if (st.sound > 0) {
        const double n = double(st.sound);
        st.xMean = double(sx) / n;
        st.yMean = double(sy) / n;
        if (st.sound > 1) {
            // n·Σx² − (Σx)² is exact in 128 bits.
            const Wide vx = Wide(st.sound) * sxx - Wide(sx) * sx;
            const Wide vy = Wide(st.sound) * syy - Wide(sy) * sy;
            st.xSpread = std::sqrt(double(vx) / (n * (n - 1)));
            st.ySpread = std::sqrt(double(vy) / (n * (n - 1)));
        }
        auto fill = [&](Extreme &e, const Best &b) {
            e.value = double(b.value);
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
