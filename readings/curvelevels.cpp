/*
 * Summarises a run of readings in buckets of growing width, so that a long run can be drawn
 * without visiting each reading. A reading enters the open bucket of the lowest level; a full
 * bucket is stored there and merged into the open bucket of the level above, and so on upwards.
 * Stored bucket j of a level begins at reading j times the level's width, which is how a bucket is
 * traced to its parts below. For drawing, select() picks a level for a time window, place() feeds
 * its buckets to a ColumnPlacer, and take() hands out the columns.
 */
#include "readings/curvelevels.h"

#include <algorithm>

namespace tilt {

void CurveBucket::add(qint64 ns, std::int32_t x, std::int32_t y, bool isSound)
{
    // The position of this reading in the bucket, taken before the counts change; the xMinAt
    // family stores such positions.
    const qint32 at = qint32(count());
    if (at == 0)
        firstNs = ns;
    lastNs = ns;
    // Damaged readings widen only their own extremes and never touch the mean, the first and last
    // values or the sound extremes.
    if (!isSound) {
        if (damaged == 0) {
            dxMin = dxMax = x;
            dyMin = dyMax = y;
        } else {
            dxMin = std::min(dxMin, x);
            dxMax = std::max(dxMax, x);
            dyMin = std::min(dyMin, y);
            dyMax = std::max(dyMax, y);
        }
        ++damaged;
        return;
    }
    if (sound == 0) {
        xMin = xMax = xFirst = x;
        yMin = yMax = yFirst = y;
        xMinAt = xMaxAt = yMinAt = yMaxAt = at;
    }
    // Strict comparisons keep the position of the earliest reading among equal extremes.
    if (x < xMin) { xMin = x; xMinAt = at; }
    if (x > xMax) { xMax = x; xMaxAt = at; }
    if (y < yMin) { yMin = y; yMinAt = at; }
    if (y > yMax) { yMax = y; yMaxAt = at; }
    xLast = x;
    yLast = y;
    ++sound;
    // Welford's update: the second factor uses the mean already moved. After 10, the value 14
    // gives dx = 4, a mean of 12 and a sum of squares of 4 * 2 = 8, without storing the values.
    const double share = 1.0 / double(sound);
    const double dx = double(x) - xMean;
    xMean += dx * share;
    xM2 += dx * (double(x) - xMean);
    const double dy = double(y) - yMean;
    yMean += dy * share;
    yM2 += dy * (double(y) - yMean);
}

// The argument must hold the readings that directly follow this bucket's: its last time and last
// values replace the ones here, and its positions are shifted behind the readings already held.
void CurveBucket::merge(const CurveBucket &later)
{
    if (later.count() == 0)
        return;
    if (count() == 0) {
        *this = later;
        return;
    }
    const qint32 offset = qint32(count());
    lastNs = later.lastNs;
    if (later.sound > 0) {
        if (sound == 0) {
            xMin = later.xMin; xMax = later.xMax; yMin = later.yMin; yMax = later.yMax;
            xMinAt = later.xMinAt + offset; xMaxAt = later.xMaxAt + offset;
            yMinAt = later.yMinAt + offset; yMaxAt = later.yMaxAt + offset;
            xFirst = later.xFirst;
            yFirst = later.yFirst;
            xMean = later.xMean; xM2 = later.xM2;
            yMean = later.yMean; yM2 = later.yM2;
        } else {
            if (later.xMin < xMin) { xMin = later.xMin; xMinAt = later.xMinAt + offset; }
            if (later.xMax > xMax) { xMax = later.xMax; xMaxAt = later.xMaxAt + offset; }
            if (later.yMin < yMin) { yMin = later.yMin; yMinAt = later.yMinAt + offset; }
            if (later.yMax > yMax) { yMax = later.yMax; yMaxAt = later.yMaxAt + offset; }
            // Joins two means and sums of squares without the readings. With {10, 14} (mean 12,
            // sum 8) and {20}, dx is 8 and cross 2/3, which gives the mean 14.67 and the sum 8 +
            // 64 * 2/3 = 50.67. The sound count must still be the old one here, so it grows only
            // afterwards.
            const double n = double(sound) + double(later.sound);
            const double cross = double(sound) * double(later.sound) / n;
            const double dx = later.xMean - xMean;
            xMean += dx * double(later.sound) / n;
            xM2 += later.xM2 + dx * dx * cross;
            const double dy = later.yMean - yMean;
            yMean += dy * double(later.sound) / n;
            yM2 += later.yM2 + dy * dy * cross;
        }
        xLast = later.xLast;
        yLast = later.yLast;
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

CurveBucket CurveBucket::single(qint64 ns, std::int32_t x, std::int32_t y, bool isSound)
{
    CurveBucket b;
    b.firstNs = b.lastNs = ns;
    if (isSound) {
        b.sound = 1;
        b.xMin = b.xMax = b.xFirst = b.xLast = x;
        b.yMin = b.yMax = b.yFirst = b.yLast = y;
        b.xMean = x;
        b.yMean = y;
    } else {
        b.damaged = 1;
        b.dxMin = b.dxMax = x;
        b.dyMin = b.dyMax = y;
    }
    return b;
}

namespace {

RunningStats statsOf(qint32 n, double mean, double m2, std::int32_t lo, std::int32_t hi)
{
    RunningStats s;
    if (n == 0)
        return s;
    s.count = n;
    s.mean = mean / 1000.0;
    // The sum of squares carries the unit squared, hence 1000 * 1000.
    s.m2 = m2 / 1e6;
    s.min = lo / 1000.0;
    s.max = hi / 1000.0;
    return s;
}

} // namespace

RunningStats CurveBucket::xStats() const
{
    return statsOf(sound, xMean, xM2, xMin, xMax);
}

RunningStats CurveBucket::yStats() const
{
    return statsOf(sound, yMean, yM2, yMin, yMax);
}

ColumnPlacer::ColumnPlacer(qint64 t0, qint64 t1, int columns)
    : m_t0(t0), m_t1(t1), m_columns(std::size_t(std::max(0, columns)))
{
    // With no columns or an empty span the scale is not computed, which avoids a division by zero.
    if (columns > 0 && t1 > t0) {
        m_perNs = double(columns) / double(t1 - t0);
        m_columnNs = (t1 - t0) / columns;
        m_last = columns - 1;
        m_lastAt = double(m_last);
    }
}

void ColumnPlacer::beginRun(qint64 gapNs)
{
    m_gapNs = gapNs;
    m_prevColumn = -1;
}

std::vector<CurveColumn> ColumnPlacer::take()
{
    // Columns collect thousandths and are scaled once, here. The vector is then moved out, so this
    // is the last call on a placer.
    for (CurveColumn &c : m_columns) {
        if (c.sound > 0) {
            c.xMin /= 1000.0; c.xMax /= 1000.0; c.xFirst /= 1000.0; c.xLast /= 1000.0;
            c.yMin /= 1000.0; c.yMax /= 1000.0; c.yFirst /= 1000.0; c.yLast /= 1000.0;
        }
        if (c.damaged > 0) {
            c.damagedX = {c.damagedX.lo / 1000.0, c.damagedX.hi / 1000.0};
            c.damagedY = {c.damagedY.lo / 1000.0, c.damagedY.hi / 1000.0};
        }
    }
    return std::move(m_columns);
}

CurveLevels::CurveLevels(const std::vector<LevelSize> &sizes, bool lastGrows)
{
    qint64 below = 1;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        // A capacity is made even and at least 2, so that a growing level can pair all its
        // buckets: 7 becomes 6, and 1 becomes 2. Zero stays zero.
        const std::size_t capacity = sizes[i].capacity == 0 ? 0 : std::max<std::size_t>(2, sizes[i].capacity & ~std::size_t(1));
        Level level(capacity);
        // A multiple of the width below, so that its buckets hand up whole.
        const qint64 width = std::max(below, sizes[i].width);
        // Rounded up to a multiple of the width below: 10 above a width of 4 becomes 12, three
        // whole buckets.
        level.width = (width + below - 1) / below * below;
        level.grows = lastGrows && i + 1 == sizes.size();
        // The starting width is remembered because growth doubles level.width and clear() has to
        // restore it.
        m_sizes.push_back({level.width, capacity});
        m_levels.push_back(std::move(level));
        below = m_levels.back().width;
    }
}

void CurveLevels::add(qint64 ns, std::int32_t x, std::int32_t y, bool isSound)
{
    if (m_levels.empty())
        return;
    Level &lowest = m_levels.front();
    lowest.open.add(ns, x, y, isSound);
    if (lowest.open.count() >= lowest.width)
        handUp(0);
}

// Called when the open bucket of level i has reached its width. Stores it, passes it to the level
// above, and repeats there if that fills up too.
void CurveLevels::handUp(std::size_t i)
{
    Level &level = m_levels[i];
    if (level.grows && level.done.size() == level.done.capacity()) {
        // Full: every two neighbours become one bucket of twice the width. The open bucket is
        // then half of a new one and stays open.
        std::vector<CurveBucket> merged;
        merged.reserve(level.done.capacity());
        for (std::size_t j = 0; j + 1 < level.done.size(); j += 2) {
            CurveBucket b = level.done.at(j);
            b.merge(level.done.at(j + 1));
            merged.push_back(b);
        }
        level.done.assign(std::move(merged));
        level.width *= 2;
        // Nothing is stored this time. With capacity 4 and width 8, four buckets become two of 16,
        // and the open bucket with its 8 readings waits for 8 more. Only the top level grows, so
        // no level above depends on the old width.
        return;
    }
    level.done.push(level.open);
    if (i + 1 < m_levels.size()) {
        Level &up = m_levels[i + 1];
        // Merged upwards before it is emptied, so each reading is in exactly one open bucket, as
        // tail() requires.
        up.open.merge(level.open);
        level.open = CurveBucket{};
        if (up.open.count() >= up.width)
            handUp(i + 1);
        return;
    }
    level.open = CurveBucket{};
}

void CurveLevels::clear()
{
    for (std::size_t i = 0; i < m_levels.size(); ++i) {
        m_levels[i].done.clear();
        m_levels[i].open = CurveBucket{};
        m_levels[i].width = m_sizes[i].width;
    }
}

// The readings after the last stored bucket of a level. Open buckets lower down hold later
// readings, so they are merged from the level downwards. With widths 4 and 12, 18 readings leave
// 12 stored on the upper level, 4 in its open bucket and 2 in the lowest one: a tail of 6.
CurveBucket CurveLevels::tail(std::size_t level) const
{
    CurveBucket t = m_levels[level].open;
    for (std::size_t i = level; i-- > 0;)
        t.merge(m_levels[i].open);
    return t;
}

qint64 CurveLevels::reachNs(std::size_t level) const
{
    const Level &l = m_levels[level];
    if (!l.done.isEmpty())
        return l.done.at(0).firstNs;
    const CurveBucket t = tail(level);
    // An empty level reports the latest possible time, so it counts as reaching back to nothing.
    return t.count() > 0 ? t.firstNs : std::numeric_limits<qint64>::max();
}

CurveLevels::Range CurveLevels::rangeIn(std::size_t level, qint64 t0, qint64 t1) const
{
    Range r;
    r.level = int(level);
    const Ring<CurveBucket> &done = m_levels[level].done;
    // Takes the buckets that overlap the window, including those cut by its edges. The search
    // relies on bucket times that never run backwards; the max() keeps the range empty if t1 lies
    // before t0.
    r.begin = firstNotBefore(done, [t0](const CurveBucket &b) { return b.lastNs < t0; });
    r.end = std::max(r.begin, firstNotBefore(done, [t1](const CurveBucket &b) { return b.firstNs <= t1; }));
    const CurveBucket t = tail(level);
    r.tail = t.count() > 0 && t.lastNs >= t0 && t.firstNs <= t1;
    return r;
}

// Tries the finest level first and takes the first one that reaches back to t0 with at most
// maxItems items. The top level is the fallback, even when it exceeds maxItems or starts after t0.
CurveLevels::Range CurveLevels::select(qint64 t0, qint64 t1, qint64 maxItems) const
{
    if (m_levels.empty())
        return {};
    const std::size_t last = m_levels.size() - 1;
    for (std::size_t level = 0; level < last; ++level) {
        // A level reaches t0 when it holds the run from its start, or from before t0.
        if (!whole(level) && reachNs(level) > t0)
            continue;
        const Range r = rangeIn(level, t0, t1);
        if (r.items() <= maxItems)
            return r;
    }
    return rangeIn(last, t0, t1);
}

void CurveLevels::forEach(const Range &range, const std::function<void(const CurveBucket &)> &take) const
{
    if (range.level < 0 || std::size_t(range.level) >= m_levels.size())
        return;
    const Level &l = m_levels[std::size_t(range.level)];
    for (std::size_t i = range.begin; i < range.end; ++i)
        take(l.done.at(i));
    // The tail is a temporary, so the callback may not keep a reference to it after returning.
    if (range.tail)
        take(tail(std::size_t(range.level)));
}

void CurveLevels::place(ColumnPlacer &placer, const Range &range, const Readings &readings) const
{
    if (range.level < 0 || std::size_t(range.level) >= m_levels.size())
        return;
    const Ring<CurveBucket> &done = m_levels[std::size_t(range.level)].done;
    for (std::size_t i = range.begin; i < range.end; ++i) {
        const CurveBucket &b = done.at(i);
        if (placer.passesOver(b))
            placeBucket(placer, std::size_t(range.level), i, readings);
        else
            placer.put(b);
    }
    if (range.tail)
        placeTail(placer, std::size_t(range.level), readings);
}

// Places one stored bucket. Where passesOver() is true it is replaced by its parts one level down,
// and at the lowest level by the readings themselves; if those parts are no longer held, the
// bucket is put whole.
void CurveLevels::placeBucket(ColumnPlacer &placer, std::size_t level, std::size_t i, const Readings &readings) const
{
    const Level &l = m_levels[level];
    const CurveBucket &b = l.done.at(i);
    if (!placer.passesOver(b)) {
        placer.put(b);
        return;
    }
    const qint64 first = (l.done.firstIndex() + qint64(i)) * l.width;
    if (level == 0) {
        // The callback takes a half-open range of reading numbers. On false the whole bucket is
        // put instead, so it must have placed none of them by then.
        if (!readings || !readings(first, first + b.count()))
            placer.put(b);
        return;
    }
    const Level &below = m_levels[level - 1];
    // With widths 4 and 12, bucket 2 begins at reading 24 and covers buckets 6, 7 and 8 below.
    // Their presence is checked before the first is placed, or readings could be placed twice.
    const qint64 from = first / below.width;
    const qint64 to = (first + b.count()) / below.width;
    if (from < below.done.firstIndex() || to > below.done.endIndex()) {
        placer.put(b);
        return;
    }
    for (qint64 j = from; j < to; ++j)
        placeBucket(placer, level - 1, std::size_t(j - below.done.firstIndex()), readings);
}

void CurveLevels::placeTail(ColumnPlacer &placer, std::size_t level, const Readings &readings) const
{
    const CurveBucket t = tail(level);
    if (t.count() == 0)
        return;
    const Level &l = m_levels[level];
    if (!placer.passesOver(t)) {
        placer.put(t);
        return;
    }
    if (level == 0) {
        const qint64 first = l.done.endIndex() * l.width;
        if (!readings || !readings(first, first + t.count()))
            placer.put(t);
        return;
    }
    // The open bucket is the buckets that the level below handed up since the last whole one.
    const Level &below = m_levels[level - 1];
    // In the 18-reading case above, one stored bucket of 12 gives from = 3: bucket 3 below is
    // placed, then the tail of the lowest level with readings 16 and 17.
    const qint64 from = l.done.endIndex() * l.width / below.width;
    if (from < below.done.firstIndex()) {
        placer.put(t);
        return;
    }
    for (qint64 j = from; j < below.done.endIndex(); ++j)
        placeBucket(placer, level - 1, std::size_t(j - below.done.firstIndex()), readings);
    placeTail(placer, level - 1, readings);
}

// Gives the buckets new times from the readings' numbers, leaving values and counts alone.
// timeOf() must not decrease as the number grows, or the searches in rangeIn() fail.
void CurveLevels::retime(const std::function<qint64(qint64 ordinal)> &timeOf)
{
    const auto set = [&timeOf](CurveBucket &b, qint64 first) {
        if (b.count() == 0)
            return;
        b.firstNs = timeOf(first);
        b.lastNs = timeOf(first + b.count() - 1);
    };
    for (Level &l : m_levels) {
        for (std::size_t i = 0; i < l.done.size(); ++i)
            set(l.done.at(i), (l.done.firstIndex() + qint64(i)) * l.width);
        set(l.open, l.done.endIndex() * l.width);
    }
}

void CurveLevels::trim()
{
    for (std::size_t i = 1; i < m_levels.size(); ++i)
        m_levels[i].done.trim();
}

// Counts the storage of the finished buckets only, not the open ones or the level objects.
std::size_t CurveLevels::bytesHeld() const
{
    std::size_t bytes = 0;
    for (const Level &l : m_levels)
        bytes += l.done.bytesHeld();
    return bytes;
}

} // namespace tilt
