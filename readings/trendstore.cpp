/*
 * Keeps a run's readings twice: as samples in a bounded ring at full resolution, and folded into
 * ever coarser levels of buckets, both fed by one add. A view asks select for a source that fits
 * its number of items, where a negative level means the samples; summarize and decimate then walk
 * the range it returns. Positions in a range count from the oldest item held, so a range must be
 * used before the next add, which may shift them.
 */
#include "readings/trendstore.h"

#include <QTimeZone>

#include <algorithm>
#include <limits>

namespace tilt {

TrendSample toSample(const Reading &r)
{
    TrendSample s;
    s.monoNs = r.monotonicNs;
    s.wallMs = r.time.toMSecsSinceEpoch();
    s.utcOffsetS = r.time.offsetFromUtc();
    s.recordNo = r.recordNo;
    s.xMicroDeg = r.xMicroDeg;
    s.yMicroDeg = r.yMicroDeg;
    // A missing temperature becomes a marker value, which toReading turns back into none.
    s.temperatureMilliC = r.temperatureMilliC.value_or(TrendSample::kNoTemperature);
    s.source = r.source;
    s.xRaw = r.xRaw;
    s.yRaw = r.yRaw;
    s.address = r.address;
    s.checksumOk = r.checksumOk;
    return s;
}

Reading toReading(const TrendSample &s)
{
    Reading r;
    r.recordNo = s.recordNo;
    r.monotonicNs = s.monoNs;
    // The local time as it was read, with the offset it had then.
    r.time = QDateTime::fromMSecsSinceEpoch(s.wallMs, QTimeZone(s.utcOffsetS));
    r.address = s.address;
    r.xMicroDeg = s.xMicroDeg;
    r.yMicroDeg = s.yMicroDeg;
    if (s.temperatureMilliC != TrendSample::kNoTemperature)
        r.temperatureMilliC = s.temperatureMilliC;
    r.source = s.source;
    r.xRaw = s.xRaw;
    r.yRaw = s.yRaw;
    r.checksumOk = s.checksumOk;
    return r;
}

namespace {

CurveReading readingOf(const TrendSample &s)
{
    return {s.monoNs, s.xMicroDeg, s.yMicroDeg, s.checksumOk};
}

std::vector<CurveLevels::LevelSize> levelSizesOf(const TrendStore::Config &config)
{
    std::vector<CurveLevels::LevelSize> sizes;
    for (const auto &[width, capacity] : config.levels)
        sizes.push_back({std::max<qint64>(1, width), std::max<std::size_t>(1, capacity)});
    return sizes;
}

} // namespace

TrendStore::TrendStore() : TrendStore(Config{}) {}

// The samples and levels are built from m_config, as the parameter has been moved from by then.
// The last level grows, so it spans the whole run.
TrendStore::TrendStore(Config config)
    : m_config(std::move(config)), m_samples(m_config.fullResolution), m_levels(levelSizesOf(m_config), true)
{
}

void TrendStore::add(const Reading &reading)
{
    add(toSample(reading));
}

// Both take the same readings in the same order, so a place in the run names the same reading in
// either; decimate relies on this.
void TrendStore::add(const TrendSample &sample)
{
    m_samples.push(sample);
    m_levels.add(sample.monoNs, sample.xMicroDeg, sample.yMicroDeg, sample.checksumOk);
}

void TrendStore::clear()
{
    m_samples.clear();
    m_levels.clear();
}

qint64 TrendStore::reachNs(int level) const
{
    if (level < 0)
        return m_samples.isEmpty() ? std::numeric_limits<qint64>::max() : m_samples.at(0).monoNs;
    return m_levels.reachNs(std::size_t(level));
}

TrendStore::Range TrendStore::select(qint64 t0, qint64 t1, qint64 maxItems) const
{
    // The full resolution reaches t0 when it holds the run from its start, or from before t0.
    if (m_samples.firstIndex() == 0 || reachNs(-1) <= t0 || m_levels.size() == 0) {
        Range r;
        r.begin = firstNotBefore(m_samples, [t0](const TrendSample &s) { return s.monoNs < t0; });
        // A reading exactly at t1 is included. When t1 lies before t0 the range is empty, not
        // negative.
        r.end = std::max(r.begin, firstNotBefore(m_samples, [t1](const TrendSample &s) { return s.monoNs <= t1; }));
        // Without levels there is nothing coarser to turn to, so the range is returned even above
        // maxItems.
        if (r.items() <= maxItems || m_levels.size() == 0)
            return r;
    }
    return m_levels.select(t0, t1, maxItems);
}

std::size_t TrendStore::bytesHeld() const
{
    return m_samples.bytesHeld() + m_levels.bytesHeld();
}

SpanSummary summarize(const TrendStore &store, qint64 t0, qint64 t1, qint64 maxItems)
{
    SpanSummary sum;
    const TrendStore::Range r = store.select(t0, t1, maxItems);
    if (r.level < 0) {
        for (std::size_t i = r.begin; i < r.end; ++i) {
            const TrendSample &s = store.samples().at(i);
            ++sum.readings;
            if (s.checksumOk) {
                sum.x.add(s.xMilli());
                sum.y.add(s.yMilli());
            } else {
                ++sum.damaged;
            }
        }
        return sum;
    }
    store.levels().forEach(r, [&](const CurveBucket &b) {
        // A bucket cannot be split, so its middle decides whether it counts whole or not at all:
        // one from 0 to 10 s is counted for t0 = 4 s, its readings before 4 s included.
        const qint64 mid = b.firstNs + (b.lastNs - b.firstNs) / 2;
        if (mid < t0 || mid > t1)
            return;
        sum.readings += b.count();
        sum.damaged += b.damaged;
        sum.x.merge(b.xStats());
        sum.y.merge(b.yStats());
    });
    return sum;
}

std::vector<PlotColumn> decimate(const TrendStore &store, qint64 t0, qint64 t1, int columns, int itemsPerColumn)
{
    ColumnPlacer placer(t0, t1, columns);
    if (columns <= 0 || t1 <= t0 || store.isEmpty())
        return placer.take();
    placer.beginRun(kLivePauseNs);
    // 800 columns at 4 items each let select return up to 3200 items before it turns to something
    // coarser.
    const TrendStore::Range r = store.select(t0, t1, qint64(columns) * std::max(1, itemsPerColumn));
    if (r.level >= 0) {
        // A bucket across a pause is drawn from the readings where the full resolution has them.
        const Ring<TrendSample> &samples = store.samples();
        store.levels().place(placer, r, [&](qint64 from, qint64 to) {
            // The span is given as places in the run. If the ring has let go of part of it,
            // nothing is put and false makes the levels draw the bucket whole.
            if (from < samples.firstIndex() || to > samples.endIndex())
                return false;
            // A place in the run less the ring's first index is the position in the ring: with
            // 1000 readings gone, reading 1200 is at 200.
            placer.putReadings(std::size_t(to - from), [&](std::size_t i) {
                return readingOf(samples.at(std::size_t(from - samples.firstIndex()) + i));
            });
            return true;
        });
        return placer.take();
    }
    placer.putReadings(r.end - r.begin, [&](std::size_t i) { return readingOf(store.samples().at(r.begin + i)); });
    return placer.take();
}

} // namespace tilt
