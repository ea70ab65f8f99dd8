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

void widen(Extent &e, double v, bool first)
{
    if (first) {
        e.lo = e.hi = v;
    } else {
        e.lo = std::min(e.lo, v);
        e.hi = std::max(e.hi, v);
    }
}

} // namespace

void TrendBucket::add(const TrendSample &s)
{
    if (count == 0)
        firstNs = s.monoNs;
    lastNs = s.monoNs;
    ++count;
    if (s.checksumOk) {
        x.add(s.xMilli());
        y.add(s.yMilli());
    } else {
        widen(damagedX, s.xMilli(), damaged == 0);
        widen(damagedY, s.yMilli(), damaged == 0);
        ++damaged;
    }
}

void TrendBucket::merge(const TrendBucket &later)
{
    if (later.count == 0)
        return;
    if (count == 0) {
        *this = later;
        return;
    }
    lastNs = later.lastNs;
    count += later.count;
    x.merge(later.x);
    y.merge(later.y);
    if (later.damaged > 0) {
        widen(damagedX, later.damagedX.lo, damaged == 0);
        widen(damagedX, later.damagedX.hi, false);
        widen(damagedY, later.damagedY.lo, damaged == 0);
        widen(damagedY, later.damagedY.hi, false);
        damaged += later.damaged;
    }
}

TrendStore::TrendStore() : TrendStore(Config{}) {}

TrendStore::TrendStore(Config config) : m_config(std::move(config)), m_samples(m_config.fullResolution)
{
    for (std::size_t i = 0; i < m_config.levels.size(); ++i) {
        const auto &[width, capacity] = m_config.levels[i];
        Level level(std::max<std::size_t>(2, capacity & ~std::size_t(1)));
        level.width = std::max<qint64>(1, width);
        level.grows = i + 1 == m_config.levels.size();
        m_levels.push_back(std::move(level));
    }
}

void TrendStore::add(const Reading &reading)
{
    add(toSample(reading));
}

void TrendStore::add(const TrendSample &sample)
{
    m_samples.push(sample);
    addToLevels(sample);
}

void TrendStore::addToLevels(const TrendSample &s)
{
    for (Level &level : m_levels) {
        level.open.add(s);
        if (level.open.count < level.width)
            continue;
        if (level.grows && level.done.size() == level.done.capacity()) {
            // Full: every two neighbours become one bucket of twice the width. The open bucket
            // is then half of a new one and stays open.
            std::vector<TrendBucket> merged;
            merged.reserve(level.done.capacity());
            for (std::size_t i = 0; i + 1 < level.done.size(); i += 2) {
                TrendBucket b = level.done.at(i);
                b.merge(level.done.at(i + 1));
                merged.push_back(b);
            }
            level.done.assign(std::move(merged));
            level.width *= 2;
            continue;
        }
        level.done.push(level.open);
        level.open = TrendBucket{};
    }
}

void TrendStore::clear()
{
    m_samples.clear();
    for (std::size_t i = 0; i < m_levels.size(); ++i) {
        m_levels[i].done.clear();
        m_levels[i].open = TrendBucket{};
        m_levels[i].width = std::max<qint64>(1, m_config.levels[i].first);
    }
}

qint64 TrendStore::reachNs(int level) const
{
    constexpr qint64 kNever = std::numeric_limits<qint64>::max();
    if (level < 0)
        return m_samples.isEmpty() ? kNever : m_samples.at(0).monoNs;
    const Level &l = m_levels[std::size_t(level)];
    if (!l.done.isEmpty())
        return l.done.at(0).firstNs;
    return l.open.count > 0 ? l.open.firstNs : kNever;
}

TrendStore::Range TrendStore::rangeIn(int level, qint64 t0, qint64 t1) const
{
    Range r;
    r.level = level;
    // Binary searches over positions in a ring: the items are in time order.
    const auto search = [](std::size_t n, auto &&before) {
        std::size_t lo = 0, hi = n;
        while (lo < hi) {
            const std::size_t mid = lo + (hi - lo) / 2;
            if (before(mid))
                lo = mid + 1;
            else
                hi = mid;
        }
        return lo;
    };
    if (level < 0) {
        const std::size_t n = m_samples.size();
        r.begin = search(n, [&](std::size_t i) { return m_samples.at(i).monoNs < t0; });
        r.end = search(n, [&](std::size_t i) { return m_samples.at(i).monoNs <= t1; });
        r.end = std::max(r.begin, r.end);
        return r;
    }
    const Level &l = m_levels[std::size_t(level)];
    const std::size_t n = l.done.size();
    r.begin = search(n, [&](std::size_t i) { return l.done.at(i).lastNs < t0; });
    r.end = search(n, [&](std::size_t i) { return l.done.at(i).firstNs <= t1; });
    r.end = std::max(r.begin, r.end);
    r.open = l.open.count > 0 && l.open.lastNs >= t0 && l.open.firstNs <= t1;
    return r;
}

TrendStore::Range TrendStore::select(qint64 t0, qint64 t1, qint64 maxItems) const
{
    const int last = int(m_levels.size()) - 1;
    for (int level = -1; level < last; ++level) {
        // A source reaches t0 when it holds the run from its start, or from before t0.
        const bool whole = level < 0 ? m_samples.firstIndex() == 0
                                     : m_levels[std::size_t(level)].done.firstIndex() == 0;
        if (!whole && reachNs(level) > t0)
            continue;
        const Range r = rangeIn(level, t0, t1);
        if (r.items() <= maxItems)
            return r;
    }
    return last >= 0 ? rangeIn(last, t0, t1) : rangeIn(-1, t0, t1);
}

std::size_t TrendStore::bytesHeld() const
{
    std::size_t bytes = m_samples.bytesHeld();
    for (const Level &l : m_levels)
        bytes += l.done.bytesHeld();
    return bytes;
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
    const TrendStore::Level &l = store.levels()[std::size_t(r.level)];
    const auto take = [&](const TrendBucket &b) {
        const qint64 mid = b.firstNs + (b.lastNs - b.firstNs) / 2;
        if (mid < t0 || mid > t1)
            return;
        sum.readings += b.count;
        sum.damaged += b.damaged;
        sum.x.merge(b.x);
        sum.y.merge(b.y);
    };
    for (std::size_t i = r.begin; i < r.end; ++i)
        take(l.done.at(i));
    if (r.open)
        take(l.open);
    return sum;
}

namespace {

void putSound(PlotColumn &c, qint64 t, double xLo, double xHi, double xMid, double yLo, double yHi,
              double yMid, qint64 n)
{
    if (c.sound == 0) {
        c.firstNs = t;
        c.xMin = xLo;
        c.xMax = xHi;
        c.yMin = yLo;
        c.yMax = yHi;
        c.xFirst = xMid;
        c.yFirst = yMid;
    } else {
        c.xMin = std::min(c.xMin, xLo);
        c.xMax = std::max(c.xMax, xHi);
        c.yMin = std::min(c.yMin, yLo);
        c.yMax = std::max(c.yMax, yHi);
    }
    c.lastNs = t;
    c.xLast = xMid;
    c.yLast = yMid;
    c.sound += n;
}

void putDamaged(PlotColumn &c, const Extent &x, const Extent &y, qint64 n)
{
    widen(c.damagedX, x.lo, c.damaged == 0);
    widen(c.damagedX, x.hi, false);
    widen(c.damagedY, y.lo, c.damaged == 0);
    widen(c.damagedY, y.hi, false);
    c.damaged += n;
}

} // namespace

std::vector<PlotColumn> decimate(const TrendStore &store, qint64 t0, qint64 t1, int columns,
                                 int itemsPerColumn)
{
    std::vector<PlotColumn> out(std::size_t(std::max(0, columns)));
    if (columns <= 0 || t1 <= t0 || store.isEmpty())
        return out;
    const double perNs = double(columns) / double(t1 - t0);
    const auto columnOf = [&](qint64 t) {
        return std::clamp(int((double(t - t0)) * perNs), 0, columns - 1);
    };
    const TrendStore::Range r = store.select(t0, t1, qint64(columns) * std::max(1, itemsPerColumn));
    if (r.level < 0) {
        for (std::size_t i = r.begin; i < r.end; ++i) {
            const TrendSample &s = store.samples().at(i);
            if (s.monoNs >= t1)
                break;
            PlotColumn &c = out[std::size_t(columnOf(s.monoNs))];
            if (s.checksumOk)
                putSound(c, s.monoNs, s.xMilli(), s.xMilli(), s.xMilli(), s.yMilli(), s.yMilli(), s.yMilli(), 1);
            else
                putDamaged(c, {s.xMilli(), s.xMilli()}, {s.yMilli(), s.yMilli()}, 1);
        }
        return out;
    }
    // A bucket goes to the columns of its first and of its last reading, so that a bucket that
    // spans a pause does not draw a band across it.
    const TrendStore::Level &l = store.levels()[std::size_t(r.level)];
    const auto put = [&](const TrendBucket &b) {
        for (const qint64 t : {b.firstNs, b.lastNs}) {
            if (t < t0 || t >= t1)
                continue;
            PlotColumn &c = out[std::size_t(columnOf(t))];
            if (!b.x.isEmpty())
                putSound(c, t, b.x.min, b.x.max, b.x.mean, b.y.min, b.y.max, b.y.mean, b.x.count);
            if (b.damaged > 0)
                putDamaged(c, b.damagedX, b.damagedY, b.damaged);
            if (columnOf(b.firstNs) == columnOf(b.lastNs))
                break;
        }
    };
    for (std::size_t i = r.begin; i < r.end; ++i)
        put(l.done.at(i));
    if (r.open)
        put(l.open);
    return out;
}

} // namespace tilt
