#pragma once

#include "readings/runningstats.h"

#include <QtGlobal>

#include <cstdint>
#include <functional>
#include <limits>
#include <utility>
#include <vector>

namespace tilt {

// A ring of the newest `capacity` items, each with its index in the run (0 for the first ever).
// A capacity of 0 holds everything.
template <typename T>
class Ring {
public:
    explicit Ring(std::size_t capacity) : m_capacity(capacity == 0 ? std::numeric_limits<std::size_t>::max() : capacity) {}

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
    T &at(std::size_t i) { return m_items[(m_head + i) % m_items.size()]; }
    const T &back() const { return at(m_items.size() - 1); }
    // Puts `items` in place of everything held, the run index of the first kept as it was.
    void assign(std::vector<T> items)
    {
        m_items = std::move(items);
        m_head = 0;
    }
    std::size_t bytesHeld() const { return m_items.capacity() * sizeof(T); }
    // Gives back the room held for growth.
    void trim() { m_items.shrink_to_fit(); }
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

// The first position in a ring of items in time order for which `before` is false.
template <typename T, typename Before>
std::size_t firstNotBefore(const Ring<T> &ring, Before &&before)
{
    std::size_t lo = 0, hi = ring.size();
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (before(ring.at(mid)))
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// The lowest and highest value of the damaged readings of a span (millidegrees).
struct Extent {
    double lo = 0;
    double hi = 0;
};

// Consecutive readings of a curve reduced to what a plot and the statistics need: the extremes
// of the sound readings and where they fell, the first and the last of them, their mean and
// spread, and the extremes of the damaged ones. The two are kept apart: a damaged frame's values
// may be anything, and must neither move the curve nor the statistics, yet be seen. Angles in
// millionths of a degree as read; 120 bytes however many readings it holds.
struct CurveBucket {
    qint64 firstNs = 0;
    qint64 lastNs = 0;
    // Sound readings: the mean and the sum of squared distances from it (Welford's), so that a
    // small spread over a large offset survives, and two buckets merge exactly (Chan's formula).
    double xMean = 0, xM2 = 0, yMean = 0, yM2 = 0;
    qint32 sound = 0;
    qint32 damaged = 0;
    std::int32_t xMin = 0, xMax = 0, yMin = 0, yMax = 0;
    std::int32_t xFirst = 0, xLast = 0, yFirst = 0, yLast = 0;
    std::int32_t dxMin = 0, dxMax = 0, dyMin = 0, dyMax = 0;
    // Where the extremes fell: readings after the bucket's first (the earliest of equal ones).
    qint32 xMinAt = 0, xMaxAt = 0, yMinAt = 0, yMaxAt = 0;

    qint64 count() const { return qint64(sound) + damaged; }
    void add(qint64 ns, std::int32_t xMicroDeg, std::int32_t yMicroDeg, bool isSound);
    // `later` holds the readings right after this one's.
    void merge(const CurveBucket &later);
    // One reading as a bucket of its own.
    static CurveBucket single(qint64 ns, std::int32_t xMicroDeg, std::int32_t yMicroDeg, bool isSound);
    // The sound readings' statistics, in millidegrees.
    RunningStats xStats() const;
    RunningStats yStats() const;
};

// One pixel column of a plot: the extremes of the sound readings in it, the first and the last
// of them (to join the columns) and their times, the extremes of the damaged ones; `joined`: a
// line may be drawn to it from the column with readings before it (no pause lies between).
struct CurveColumn {
    qint64 firstNs = 0;
    qint64 lastNs = 0;
    qint64 sound = 0;
    qint64 damaged = 0;
    double xMin = 0, xMax = 0, xFirst = 0, xLast = 0; // millidegrees
    double yMin = 0, yMax = 0, yFirst = 0, yLast = 0;
    Extent damagedX;
    Extent damagedY;
    bool joined = false;
};

// One reading as a plot takes it.
struct CurveReading {
    qint64 ns = 0;
    std::int32_t x = 0; // millionths of a degree
    std::int32_t y = 0;
    bool sound = true;
};

// Puts readings and buckets, in time order, into the columns of [t0, t1). A bucket fills every
// column it covers, so a bucket across a column's edge leaves no hole; but one that would pass
// over a column and is longer than a pause may hold one, and goes only to the columns of its
// first and its last reading, not joined across (CurveLevels::place draws such a bucket from
// finer ones where it can). Its work is done once for every reading or bucket of a view, so it
// is defined here, to be inlined.
class ColumnPlacer {
public:
    ColumnPlacer(qint64 t0Ns, qint64 t1Ns, int columns);

    // What follows is a run of its own (another file): not joined to what came before, and
    // readings further apart than `gapNs` are not joined either.
    void beginRun(qint64 gapNs);
    void put(const CurveBucket &b);
    // Readings in time order: `at(i)` gives the i-th of `n` as a CurveReading.
    template <typename At>
    void putReadings(std::size_t n, At &&at);
    // The columns, once all is put.
    std::vector<CurveColumn> take();
    // Whether a bucket would pass over a column, and a pause may be what makes it so long (it is
    // longer than the run's gap): its readings, or finer buckets, draw it truly.
    bool passesOver(const CurveBucket &b) const
    {
        const qint64 length = b.lastNs - b.firstNs;
        return length > m_gapNs && length > m_columnNs && columnOf(b.lastNs) - columnOf(b.firstNs) > 1;
    }

private:
    int columnOf(qint64 ns) const
    {
        // Truncation is the floor here: earlier instants are column 0.
        if (ns <= m_t0)
            return 0;
        const double at = double(ns - m_t0) * m_perNs;
        return at >= m_lastAt ? m_last : int(at);
    }
    // A new column is joined to `joinFrom`, the column of the reading before, when no gap lies
    // between; or always, or never.
    static constexpr int kJoined = -2;
    static constexpr int kNotJoined = -1;
    void fill(int column, const CurveBucket &b, qint64 firstNs, qint64 lastNs, int joinFrom);
    void putBack(int column, CurveColumn c, double xMin, double xMax, double yMin, double yMax)
    {
        c.xMin = xMin; c.xMax = xMax; c.yMin = yMin; c.yMax = yMax;
        m_columns[std::size_t(column)] = c;
    }

    qint64 m_t0;
    qint64 m_t1;
    double m_perNs = 0;
    qint64 m_columnNs = 0;
    int m_last = 0; // the last column
    double m_lastAt = 0;
    qint64 m_gapNs = std::numeric_limits<qint64>::max();
    // The columns as they are filled hold the angles in millionths (exact in a double, compared
    // without casts back); take() turns them into millidegrees.
    std::vector<CurveColumn> m_columns;
    // The column of the latest sound reading of the run, -1 before it: where its time is.
    int m_prevColumn = -1;
};

template <typename At>
void ColumnPlacer::putReadings(std::size_t n, At &&at)
{
    if (m_columns.empty())
        return;
    // The column being filled is held aside while the readings stay in it (they come in time
    // order, so a column's readings come together), its extremes in plain locals, which the
    // compiler keeps in registers.
    int column = -1;
    CurveColumn c;
    double xMin = 0, xMax = 0, yMin = 0, yMax = 0;
    int prevColumn = m_prevColumn;
    for (std::size_t i = 0; i < n; ++i) {
        const CurveReading r = at(i);
        if (r.ns < m_t0 || r.ns >= m_t1)
            continue;
        const int here = columnOf(r.ns);
        const double x = r.x, y = r.y;
        if (here != column) {
            if (column >= 0)
                putBack(column, c, xMin, xMax, yMin, yMax);
            column = here;
            c = m_columns[std::size_t(column)];
            xMin = c.xMin; xMax = c.xMax; yMin = c.yMin; yMax = c.yMax;
        }
        if (!r.sound) {
            if (c.damaged++ == 0) {
                c.damagedX.lo = c.damagedX.hi = x;
                c.damagedY.lo = c.damagedY.hi = y;
            } else {
                c.damagedX.lo = std::min(c.damagedX.lo, x); c.damagedX.hi = std::max(c.damagedX.hi, x);
                c.damagedY.lo = std::min(c.damagedY.lo, y); c.damagedY.hi = std::max(c.damagedY.hi, y);
            }
            continue;
        }
        if (c.sound++ == 0) {
            c.firstNs = r.ns;
            xMin = xMax = c.xFirst = x;
            yMin = yMax = c.yFirst = y;
            // The column before it is written back already: it is another one.
            c.joined = prevColumn >= 0 && prevColumn < column && r.ns - m_columns[std::size_t(prevColumn)].lastNs <= m_gapNs;
        } else {
            xMin = std::min(xMin, x); xMax = std::max(xMax, x);
            yMin = std::min(yMin, y); yMax = std::max(yMax, y);
        }
        c.lastNs = r.ns;
        c.xLast = x;
        c.yLast = y;
        prevColumn = column;
    }
    if (column >= 0)
        putBack(column, c, xMin, xMax, yMin, yMax);
    m_prevColumn = prevColumn;
}

inline void ColumnPlacer::put(const CurveBucket &b)
{
    // By time, not by the rounded column: an instant just before t1 may round to the last but one.
    if (m_columns.empty() || m_t1 <= m_t0 || b.count() == 0 || b.lastNs < m_t0 || b.firstNs >= m_t1)
        return;
    const int c0 = columnOf(b.firstNs);
    const int c1 = std::max(c0, columnOf(b.lastNs));
    const int prev = m_prevColumn;
    if (c0 == c1) {
        fill(c0, b, b.firstNs, b.lastNs, prev);
    } else if (b.lastNs - b.firstNs <= m_gapNs || c1 - c0 <= 1) {
        fill(c0, b, b.firstNs, b.lastNs, prev);
        for (int c = c0 + 1; c <= c1; ++c)
            fill(c, b, b.firstNs, b.lastNs, kJoined);
    } else {
        const bool firstIn = b.firstNs >= m_t0;
        if (firstIn)
            fill(c0, b, b.firstNs, b.firstNs, prev);
        if (b.lastNs < m_t1)
            fill(c1, b, b.lastNs, b.lastNs, kNotJoined);
    }
    if (b.sound > 0)
        m_prevColumn = c1;
}

inline void ColumnPlacer::fill(int column, const CurveBucket &b, qint64 firstNs, qint64 lastNs, int joinFrom)
{
    CurveColumn &c = m_columns[std::size_t(column)];
    if (b.sound > 0) {
        if (c.sound == 0) {
            c.joined = joinFrom == kJoined
                    || (joinFrom >= 0 && joinFrom < column && firstNs - m_columns[std::size_t(joinFrom)].lastNs <= m_gapNs);
            c.firstNs = firstNs;
            c.xMin = b.xMin; c.xMax = b.xMax; c.yMin = b.yMin; c.yMax = b.yMax;
            c.xFirst = b.xFirst;
            c.yFirst = b.yFirst;
        } else {
            c.xMin = std::min(c.xMin, double(b.xMin)); c.xMax = std::max(c.xMax, double(b.xMax));
            c.yMin = std::min(c.yMin, double(b.yMin)); c.yMax = std::max(c.yMax, double(b.yMax));
        }
        c.lastNs = lastNs;
        c.xLast = b.xLast;
        c.yLast = b.yLast;
        c.sound += b.sound;
    }
    if (b.damaged > 0) {
        if (c.damaged == 0) {
            c.damagedX.lo = b.dxMin; c.damagedX.hi = b.dxMax; c.damagedY.lo = b.dyMin; c.damagedY.hi = b.dyMax;
        } else {
            c.damagedX.lo = std::min(c.damagedX.lo, double(b.dxMin)); c.damagedX.hi = std::max(c.damagedX.hi, double(b.dxMax));
            c.damagedY.lo = std::min(c.damagedY.lo, double(b.dyMin)); c.damagedY.hi = std::max(c.damagedY.hi, double(b.dyMax));
        }
        c.damaged += b.damaged;
    }
}

// A curve's readings in levels of buckets, each level coarser than the one below: the store of
// the live run keeps them in memory within a bound, a kept file keeps them beside the file it
// reads its readings back from. Readings go into the lowest level; a bucket that is full is
// handed up into the next. Each level's width is a multiple of the one below it. A level of
// bounded capacity lets its oldest buckets go, except a growing one (the last, when asked):
// when it is full, pairs of its buckets merge and its width doubles, so the whole run stays in it
// however long it lasts. A bucket keeps the extremes of its readings, so a minimum and a maximum
// survive every step.
class CurveLevels {
public:
    // How wide a level's buckets are and how many of them it holds.
    struct LevelSize {
        qint64 width = 1;          // readings a bucket
        std::size_t capacity = 0;  // buckets held; 0: all
    };
    struct Level {
        qint64 width = 0;
        Ring<CurveBucket> done;
        // The readings after `done` that the level below has handed up (see tail()).
        CurveBucket open;
        bool grows = false;
        explicit Level(std::size_t capacity) : done(capacity) {}
    };

    CurveLevels() = default;
    CurveLevels(const std::vector<LevelSize> &sizes, bool lastGrows);

    void add(qint64 ns, std::int32_t xMicroDeg, std::int32_t yMicroDeg, bool isSound);
    void clear();

    std::size_t size() const { return m_levels.size(); }
    const Level &operator[](std::size_t level) const { return m_levels[level]; }
    // The readings after a level's last whole bucket up to the newest, as one bucket: a view
    // draws from one level alone.
    CurveBucket tail(std::size_t level) const;
    // A level's buckets by position from the oldest held, its tail (when it has readings) last.
    std::size_t items(std::size_t level) const
    {
        return m_levels[level].done.size() + (tail(level).count() > 0 ? 1 : 0);
    }
    CurveBucket item(std::size_t level, std::size_t i) const
    {
        return i < m_levels[level].done.size() ? m_levels[level].done.at(i) : tail(level);
    }

    // The time of the oldest reading that a level still has (the largest time when none).
    qint64 reachNs(std::size_t level) const;
    // Whether a level holds the run from its first reading.
    bool whole(std::size_t level) const { return m_levels[level].done.firstIndex() == 0; }

    // The buckets of a level with readings in [t0, t1]: positions in its ring, and whether its
    // tail is among them.
    struct Range {
        int level = -1;
        std::size_t begin = 0;
        std::size_t end = 0;
        bool tail = false;
        qint64 items() const { return qint64(end - begin) + (tail ? 1 : 0); }
    };
    Range rangeIn(std::size_t level, qint64 t0Ns, qint64 t1Ns) const;
    // The finest level that reaches back to t0 and has at most `maxItems` buckets in [t0, t1];
    // the last level when none does.
    Range select(qint64 t0Ns, qint64 t1Ns, qint64 maxItems) const;
    // Calls `take` with every bucket of the range, in time order.
    void forEach(const Range &range, const std::function<void(const CurveBucket &)> &take) const;
    // Puts the buckets of the range into the columns. A bucket that may hold a pause is put as
    // the buckets of the level below it where that level still has them, and at the lowest
    // level as its readings where `readings` (the run's readings [from, to) by their places in
    // it, put into the placer) has them; as a whole bucket only where neither has.
    using Readings = std::function<bool(qint64 from, qint64 to)>;
    void place(ColumnPlacer &placer, const Range &range, const Readings &readings = {}) const;

    // Sets every bucket's times from its readings' places in the run, for readings whose times
    // are settled only after they were added (a log's minutes spread).
    void retime(const std::function<qint64(qint64 ordinal)> &timeOf);

    // Gives back the room the levels above the lowest hold for growth (together at most a
    // fifteenth of the lowest's buckets), for a run that has stopped growing for now.
    void trim();

    // Memory held by the buckets, in bytes.
    std::size_t bytesHeld() const;

private:
    void handUp(std::size_t level);
    void placeBucket(ColumnPlacer &placer, std::size_t level, std::size_t i, const Readings &readings) const;
    void placeTail(ColumnPlacer &placer, std::size_t level, const Readings &readings) const;

    std::vector<LevelSize> m_sizes;
    std::vector<Level> m_levels;
};

} // namespace tilt
