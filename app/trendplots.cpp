#include "app/trendplots.h"

#include "readings/axisticks.h"
#include "readings/clock.h"

#include <QDateTime>
#include <QLocale>
#include <QHash>
#include <QPainter>
#include <QStaticText>
#include <QTimeZone>

#include <algorithm>
#include <cmath>

namespace tilt {

namespace {

constexpr qint64 kSecond = 1'000'000'000;
constexpr int kLeft = 62;   // room for the value labels
constexpr int kRight = 12;
constexpr int kHeader = 22; // a panel's title and statistics
constexpr int kBottom = 22; // the time labels
constexpr int kGap = 8;
const QString kNoData = QStringLiteral("无数据");

qint64 spanNs(TrendSpan span)
{
    switch (span) {
    case TrendSpan::OneMinute:
        return 60 * kSecond;
    case TrendSpan::TenMinutes:
        return 600 * kSecond;
    case TrendSpan::OneHour:
        return 3600 * kSecond;
    case TrendSpan::WholeRun:
        break;
    }
    return 60 * kSecond;
}

// The newest sound reading at or before run index `end - 1`, if full resolution still has one
// among the last few.
const TrendSample *latestSound(const TrendStore &store, qint64 end)
{
    const Ring<TrendSample> &ring = store.samples();
    const qint64 first = ring.firstIndex();
    for (qint64 i = std::min(end, ring.endIndex()) - 1; i >= first && i >= end - 4096; --i) {
        const TrendSample &s = ring.at(std::size_t(i - first));
        if (s.checksumOk)
            return &s;
    }
    return nullptr;
}

// Texts laid out once and drawn from their glyph positions afterwards: the labels and headers
// repeat from one redraw to the next, and laying out text with a CJK font's fallbacks costs a
// redraw more than its lines do.
void drawText(QPainter &p, const QRect &box, int align, const QString &text)
{
    static QHash<QString, QStaticText> cache;
    const QString key = p.font().key() + u'\x1f' + text;
    auto it = cache.find(key);
    if (it == cache.end()) {
        if (cache.size() > 512)
            cache.clear();
        QStaticText st(text);
        st.setTextFormat(Qt::PlainText);
        st.setPerformanceHint(QStaticText::AggressiveCaching);
        st.prepare(QTransform(), p.font());
        it = cache.insert(key, st);
    }
    const QSizeF size = it->size();
    double x = box.left(), y = box.top();
    if (align & Qt::AlignRight)
        x = box.right() + 1 - size.width();
    else if (align & Qt::AlignHCenter)
        x = box.left() + (box.width() - size.width()) / 2;
    if (align & Qt::AlignBottom)
        y = box.bottom() + 1 - size.height();
    else if (align & Qt::AlignVCenter)
        y = box.top() + (box.height() - size.height()) / 2;
    p.drawStaticText(QPointF(x, y), *it);
}

QString elided(const QFontMetrics &fm, const QString &text, int width)
{
    static QHash<QString, QString> cache;
    const QString key = QString::number(width) + u'\x1f' + text;
    auto it = cache.find(key);
    if (it == cache.end()) {
        if (cache.size() > 512)
            cache.clear();
        it = cache.insert(key, fm.elidedText(text, Qt::ElideRight, width));
    }
    return *it;
}

void drawCross(QPainter &p, QPoint c, int r)
{
    p.drawLine(c.x() - r, c.y() - r, c.x() + r, c.y() + r);
    p.drawLine(c.x() - r, c.y() + r, c.x() + r, c.y() - r);
}

} // namespace

QString degreesText(double degrees, int decimals)
{
    // The system's locale is read once: asking for it costs more than the formatting.
    static const QLocale locale = QLocale::system();
    return locale.toString(degrees, 'f', decimals);
}

TimePlot::TimePlot(const RunReadings &readings, QWidget *parent)
    : QWidget(parent), m_readings(readings), m_now(monotonicNowNs)
{
    setAttribute(Qt::WA_OpaquePaintEvent);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    layoutPanels();
}

void TimePlot::setSpan(TrendSpan span)
{
    m_span = span;
    update();
}

void TimePlot::setFrozen(bool frozen)
{
    if (frozen && !m_frozen) {
        const TrendStore &store = m_readings.store();
        // Just past the latest reading at least: the span's end is open, and the newest reading
        // belongs in the picture that its header describes.
        m_frozenNow = std::max(m_now(), store.isEmpty() ? 0 : store.latest().monoNs + 1);
        m_frozenEnd = store.total();
        // The labels keep the wall time they had: a clock set meanwhile must not move them.
        m_frozenAnchor = store.isEmpty() ? TrendSample{} : store.latest();
    }
    m_frozen = frozen;
    update();
}

qint64 TimePlot::columnNs() const
{
    qint64 t0 = 0, t1 = 0;
    viewSpan(t0, t1);
    return (t1 - t0) / std::max(1, m_panels[0].width());
}

void TimePlot::viewSpan(qint64 &t0, qint64 &t1) const
{
    const TrendStore &store = m_readings.store();
    t1 = m_frozen ? m_frozenNow : m_now();
    if (!store.isEmpty() && !m_frozen)
        t1 = std::max(t1, store.latest().monoNs + 1);
    if (m_span != TrendSpan::WholeRun) {
        t0 = t1 - spanNs(m_span);
        return;
    }
    // The whole run, from its first reading; a minute at least, so a young run fills from the left.
    const qint64 first = store.isEmpty() ? t1 : store.reachNs(int(store.levels().size()) - 1);
    t0 = first;
    if (t1 - t0 < 60 * kSecond)
        t1 = t0 + 60 * kSecond;
}

void TimePlot::layoutPanels()
{
    const int w = std::max(1, width() - kLeft - kRight);
    const int h = std::max(2, height() - 2 * kHeader - kGap - kBottom);
    m_panels[0] = QRect(kLeft, kHeader, w, h / 2);
    m_panels[1] = QRect(kLeft, kHeader + h / 2 + kGap + kHeader, w, h - h / 2);
}

void TimePlot::resizeEvent(QResizeEvent *)
{
    layoutPanels();
}

int TimePlot::xAt(qint64 monoNs) const
{
    const QRect &r = m_panels[0];
    const double f = double(monoNs - m_t0) / double(std::max<qint64>(1, m_t1 - m_t0));
    return r.left() + std::clamp(int(f * r.width()), 0, r.width() - 1);
}

int TimePlot::yAt(int axis, double degrees) const
{
    const QRect &r = m_panels[axis & 1];
    const double f = (degrees - m_lo[axis & 1]) / std::max(1e-9, m_hi[axis & 1] - m_lo[axis & 1]);
    return r.bottom() - int(std::lround(f * (r.height() - 1)));
}

void TimePlot::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(rect(), palette().color(QPalette::Base));
    const QColor text = palette().color(QPalette::Text);
    const QColor grid(222, 222, 222);
    const TrendStore &store = m_readings.store();
    viewSpan(m_t0, m_t1);

    const int columns = m_panels[0].width();
    const std::vector<PlotColumn> cols = decimate(store, m_t0, m_t1, columns);
    // The headers' figures from the same readings as the curve and at the same moment, so that
    // one picture (and its PNG) agrees with itself.
    const SpanSummary sum = summarize(store, m_t0, m_t1);
    const TrendSample *latest = latestSound(store, m_frozen ? m_frozenEnd : store.total());
    m_damagedInView = sum.damaged;
    const bool latestDamaged = !store.isEmpty() && !store.latest().checksumOk && !m_frozen;

    QFont small = font();
    small.setPixelSize(12);
    p.setFont(small);
    const QFontMetrics fm(small);

    for (int axis = 0; axis < 2; ++axis) {
        const QRect &r = m_panels[axis];
        const QColor colour = axis == 0 ? TrendColours::x() : TrendColours::y();
        const RunningStats &st = axis == 0 ? sum.x : sum.y;

        // The scale: the extremes of the sound readings in view.
        double lo = 0, hi = 0;
        bool any = false;
        for (const PlotColumn &c : cols) {
            if (c.sound == 0)
                continue;
            const double a = (axis == 0 ? c.xMin : c.yMin) / 1000.0;
            const double b = (axis == 0 ? c.xMax : c.yMax) / 1000.0;
            lo = any ? std::min(lo, a) : a;
            hi = any ? std::max(hi, b) : b;
            any = true;
        }
        const ValueTicks ticks = valueTicks(lo, hi, std::max(2, r.height() / 28 + 1));
        m_lo[axis] = ticks.lo;
        m_hi[axis] = ticks.hi;

        // The title and the span's statistics.
        QString head = axis == 0 ? QStringLiteral("X（°）") : QStringLiteral("Y（°）");
        if (latest) {
            const double v = (axis == 0 ? latest->xMilliDeg : latest->yMilliDeg) / 1000.0;
            head += QStringLiteral("  最新 ") + degreesText(v);
        }
        if (!st.isEmpty()) {
            head += QStringLiteral("  最小 %1  最大 %2  平均 %3  标准差 %4")
                        .arg(degreesText(st.min / 1000.0), degreesText(st.max / 1000.0),
                             degreesText(st.mean / 1000.0, 4), degreesText(st.stddev() / 1000.0, 4));
        }
        m_head[axis] = head;
        // The warning of damaged frames keeps the right end of the upper header; the header's
        // statistics give way to it (elided) rather than being drawn over.
        QString warn;
        if (axis == 0 && m_damagedInView > 0)
            warn = QStringLiteral("校验错误 %1 帧").arg(m_damagedInView);
        if (axis == 0 && latestDamaged)
            warn = QStringLiteral("最新帧校验错误") + (warn.isEmpty() ? QString() : QStringLiteral("，") + warn);
        int headWidth = r.width();
        m_warnRect = axis == 0 ? QRect() : m_warnRect;
        if (!warn.isEmpty()) {
            const int warnWidth = std::min(fm.horizontalAdvance(warn), r.width());
            m_warnRect = QRect(r.right() + 1 - warnWidth, 0, warnWidth, kHeader - 4 + fm.descent());
            headWidth = std::max(0, r.width() - warnWidth - 12);
            p.setPen(TrendColours::damaged());
            drawText(p, m_warnRect, Qt::AlignRight | Qt::AlignBottom, warn);
        }
        const int headY = r.top() - 6;
        const QString shown = elided(fm, head, headWidth);
        m_headRect[axis] = QRect(r.left(), 0, std::min(fm.horizontalAdvance(shown), headWidth), headY + fm.descent());
        p.setPen(colour);
        drawText(p, QRect(r.left(), 0, headWidth, headY + fm.descent()), Qt::AlignLeft | Qt::AlignBottom, shown);

        // Grid and value labels.
        p.setPen(grid);
        p.drawRect(r.adjusted(0, 0, -1, -1));
        for (const double v : ticks.values) {
            const int y = yAt(axis, v);
            p.setPen(v == 0.0 ? QColor(170, 170, 170) : grid);
            p.drawLine(r.left(), y, r.right(), y);
            p.setPen(text);
            drawText(p, QRect(0, y - 8, kLeft - 6, 16), Qt::AlignRight | Qt::AlignVCenter,
                       degreesText(v, ticks.decimals));
        }
        if (store.isEmpty()) {
            p.setPen(QColor(140, 140, 140));
            QFont big = font();
            big.setPixelSize(20);
            p.setFont(big);
            p.drawText(r, Qt::AlignCenter, kNoData);
            p.setFont(small);
        }
    }

    // The time labels under the lower panel, in wall time as the latest reading places it.
    WallTimeMap wall;
    qint32 offset = 0;
    if (m_frozen && m_frozenEnd > 0) {
        wall.setAnchor(m_frozenAnchor.monoNs, m_frozenAnchor.wallMs);
        offset = m_frozenAnchor.utcOffsetS;
    } else if (!store.isEmpty()) {
        wall.setAnchor(store.latest().monoNs, store.latest().wallMs);
        offset = store.latest().utcOffsetS;
    } else {
        const QDateTime now = QDateTime::currentDateTime();
        wall.setAnchor(m_now(), now.toMSecsSinceEpoch());
        offset = now.offsetFromUtc();
    }
    {
        const QRect &r = m_panels[1];
        const qint64 w0 = wall.wallMsAt(m_t0), w1 = wall.wallMsAt(m_t1);
        const int labelWidth = fm.horizontalAdvance(QStringLiteral("00-00 00:00:00")) + 12;
        const TimeTicks tt = timeTicks(w0, w1, offset, std::max(1, r.width() / labelWidth));
        const QString format = tt.stepMs < 60'000 ? QStringLiteral("HH:mm:ss")
                             : (w1 - w0 > 86'400'000 ? QStringLiteral("MM-dd HH:mm") : QStringLiteral("HH:mm"));
        const QTimeZone zone(offset);
        for (const qint64 ms : tt.wallMs) {
            const int x = xAt(wall.monoNsAt(ms));
            for (const QRect &panel : m_panels) {
                p.setPen(grid);
                p.drawLine(x, panel.top(), x, panel.bottom());
            }
            p.setPen(text);
            const QString label = QDateTime::fromMSecsSinceEpoch(ms, zone).toString(format);
            drawText(p, QRect(x - labelWidth / 2, r.bottom() + 3, labelWidth, kBottom - 4),
                       Qt::AlignHCenter | Qt::AlignTop, label);
        }
    }

    // The curves: a column's extremes as one vertical stroke, joined to the column before when
    // the readings came without a pause between them.
    const qint64 colNs = (m_t1 - m_t0) / std::max(1, columns);
    const qint64 joinNs = std::max<qint64>(2'500'000'000, colNs + colNs / 2);
    // Where one column follows the next, the stroke of a column reaches to where the one before
    // ended: the curve is a run of one-pixel spans, filled, with no line to rasterise.
    QList<QRect> spans[2];
    QList<QLine> lines[2];
    QList<QPoint> crosses[2];
    const PlotColumn *prev = nullptr;
    int prevX = 0;
    for (int i = 0; i < columns; ++i) {
        const PlotColumn &c = cols[std::size_t(i)];
        const int x = m_panels[0].left() + i;
        if (c.damaged > 0) {
            // Damaged values may lie far outside the scale: drawn at its edge then.
            const auto edge = [this](int axis, double v) {
                const QRect &r = m_panels[axis];
                return std::clamp(yAt(axis, v), r.top() + 3, r.bottom() - 3);
            };
            crosses[0].append({x, edge(0, c.damagedX.lo / 1000.0)});
            crosses[0].append({x, edge(0, c.damagedX.hi / 1000.0)});
            crosses[1].append({x, edge(1, c.damagedY.lo / 1000.0)});
            crosses[1].append({x, edge(1, c.damagedY.hi / 1000.0)});
        }
        if (c.sound == 0)
            continue;
        const bool joined = prev && c.firstNs - prev->lastNs <= joinNs;
        const bool adjacent = joined && prevX == x - 1;
        for (int axis = 0; axis < 2; ++axis) {
            const double lo = (axis == 0 ? c.xMin : c.yMin) / 1000.0, hi = (axis == 0 ? c.xMax : c.yMax) / 1000.0;
            int top = yAt(axis, hi), bottom = yAt(axis, lo);
            if (adjacent) {
                const int from = yAt(axis, (axis == 0 ? prev->xLast : prev->yLast) / 1000.0);
                top = std::min(top, from);
                bottom = std::max(bottom, from);
            } else if (joined) {
                lines[axis].append(QLine(prevX, yAt(axis, (axis == 0 ? prev->xLast : prev->yLast) / 1000.0), x,
                                         yAt(axis, (axis == 0 ? c.xFirst : c.yFirst) / 1000.0)));
            }
            spans[axis].append(QRect(x, top, 1, bottom - top + 1));
        }
        prev = &c;
        prevX = x;
    }
    for (int axis = 0; axis < 2; ++axis) {
        p.setClipRect(m_panels[axis].adjusted(-4, -4, 4, 4));
        const QColor colour = axis == 0 ? TrendColours::x() : TrendColours::y();
        for (const QRect &span : std::as_const(spans[axis]))
            p.fillRect(span, colour);
        p.setPen(QPen(colour, 0));
        p.drawLines(lines[axis]);
        p.setPen(QPen(TrendColours::damaged(), 0));
        for (const QPoint &c : std::as_const(crosses[axis]))
            drawCross(p, c, 3);
    }
}

LevelView::LevelView(const RunReadings &readings, QWidget *parent) : QWidget(parent), m_readings(readings)
{
    setAttribute(Qt::WA_OpaquePaintEvent);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void LevelView::setScale(double degrees)
{
    m_scale = degrees;
    update();
}

void LevelView::setFrozen(bool frozen)
{
    m_frozen = frozen;
    m_frozenEnd = m_readings.store().total();
    update();
}

QRect LevelView::square() const
{
    const int side = std::max(10, std::min(width(), height() - 20) - 8);
    return QRect((width() - side) / 2, 4, side, side);
}

QPoint LevelView::pointAt(double x, double y) const
{
    const QRect sq = square();
    const double half = sq.width() / 2.0;
    const double fx = std::clamp(x / m_shown, -1.0, 1.0);
    const double fy = std::clamp(y / m_shown, -1.0, 1.0);
    return QPoint(int(std::lround(sq.center().x() + fx * (half - 1))),
                  int(std::lround(sq.center().y() - fy * (half - 1))));
}

void LevelView::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(rect(), palette().color(QPalette::Base));
    const TrendStore &store = m_readings.store();
    const Ring<TrendSample> &ring = store.samples();
    const qint64 end = std::min(m_frozen ? m_frozenEnd : store.total(), ring.endIndex());
    const qint64 begin = std::max(ring.firstIndex(), end - kTrail);

    // The trail's sound readings, oldest first; the newest reading may be damaged.
    std::vector<const TrendSample *> trail;
    trail.reserve(kTrail);
    double reach = 0;
    for (qint64 i = begin; i < end; ++i) {
        const TrendSample &s = ring.at(std::size_t(i - ring.firstIndex()));
        if (!s.checksumOk)
            continue;
        trail.push_back(&s);
        reach = std::max({reach, std::abs(s.xMilliDeg / 1000.0), std::abs(s.yMilliDeg / 1000.0)});
    }
    const TrendSample *newest = end > begin ? &ring.at(std::size_t(end - 1 - ring.firstIndex())) : nullptr;

    m_shown = m_scale;
    if (m_scale <= 0) {
        // The smallest round bound with a fifth to spare: 1, 2, 2.5 or 5 times a power of ten.
        const double want = std::max(0.01, reach * 1.2);
        const double power = std::pow(10.0, std::floor(std::log10(want)));
        m_shown = power * 10;
        for (const double m : {1.0, 2.0, 2.5, 5.0}) {
            if (power * m >= want - 1e-12) {
                m_shown = power * m;
                break;
            }
        }
    }

    const QRect sq = square();
    const QPoint c = sq.center();
    p.setPen(QColor(200, 200, 200));
    p.drawRect(sq.adjusted(0, 0, -1, -1));
    p.setRenderHint(QPainter::Antialiasing);
    p.drawEllipse(QPointF(c), sq.width() / 4.0, sq.width() / 4.0);
    p.setPen(QColor(150, 150, 150));
    p.drawLine(sq.left(), c.y(), sq.right(), c.y());
    p.drawLine(c.x(), sq.top(), c.x(), sq.bottom());

    QFont small = font();
    small.setPixelSize(12);
    p.setFont(small);
    p.setPen(palette().color(QPalette::Text));
    const QString range = QStringLiteral("±") + degreesText(m_shown, m_shown < 1 ? 2 : (m_shown < 10 ? 1 : 0))
        + QStringLiteral("°");
    drawText(p, sq.adjusted(4, 2, -4, -2), Qt::AlignRight | Qt::AlignTop, range);
    drawText(p, sq.adjusted(4, 2, -4, -2), Qt::AlignRight | Qt::AlignVCenter, QStringLiteral("X"));
    drawText(p, sq.adjusted(4, 2, -4, -2), Qt::AlignHCenter | Qt::AlignTop, QStringLiteral("Y"));

    if (!newest) {
        p.setPen(QColor(140, 140, 140));
        QFont big = font();
        big.setPixelSize(20);
        p.setFont(big);
        p.drawText(sq, Qt::AlignCenter, QStringLiteral("无数据"));
        return;
    }
    // The trail in small squares, fading with age; only the latest dot is drawn smooth.
    p.setRenderHint(QPainter::Antialiasing, false);
    for (std::size_t i = 0; i < trail.size(); ++i) {
        QColor dot = TrendColours::x();
        dot.setAlpha(int(30 + 170 * double(i + 1) / double(trail.size())));
        p.fillRect(QRect(pointAt(trail[i]->xMilliDeg / 1000.0, trail[i]->yMilliDeg / 1000.0) - QPoint(2, 2), QSize(5, 5)), dot);
    }
    p.setRenderHint(QPainter::Antialiasing);
    const QPoint at = pointAt(newest->xMilliDeg / 1000.0, newest->yMilliDeg / 1000.0);
    if (newest->checksumOk) {
        p.setPen(QPen(Qt::black, 1));
        p.setBrush(TrendColours::x());
        p.drawEllipse(QPointF(at), 5.5, 5.5);
    } else {
        p.setPen(QPen(TrendColours::damaged(), 2));
        drawCross(p, at, 5);
    }
    p.setPen(newest->checksumOk ? palette().color(QPalette::Text) : TrendColours::damaged());
    drawText(p, QRect(0, sq.bottom() + 2, width(), 18), Qt::AlignHCenter | Qt::AlignTop,
               QStringLiteral("X %1°   Y %2°%3")
                   .arg(degreesText(newest->xMilliDeg / 1000.0), degreesText(newest->yMilliDeg / 1000.0),
                        newest->checksumOk ? QString() : QStringLiteral("  校验错误")));
}

} // namespace tilt
