/*
 * Draws tilt readings in two ways: angles against time in stacked panels, and X against Y as a
 * fading trail in a square. TimePlot's paint fixes the time span and the panel rectangles first,
 * reduces the store to one entry per pixel column, and derives headers, scales and strokes from
 * that. The span and scales it leaves in the members are what xAt() and yAt() convert with, so
 * both answer for the last paint. LevelView reads the same store by run index and takes its
 * reference from the plot it follows. The text caches are function statics shared by both widgets,
 * without locks, so they rely on painting in the one GUI thread.
 */
#include "app/trendplots.h"

#include "readings/axisticks.h"
#include "readings/clock.h"

#include <QDateTime>
#include <QFileDialog>
#include <QFormLayout>
#include <QLabel>
#include <QLocale>
#include <QHash>
#include <QPainter>
#include <QStaticText>
#include <QTimeZone>

#include <algorithm>
#include <cmath>

namespace tilt {

using monitor::ChangeBands;
using monitor::ColumnBand;

namespace {

constexpr qint64 kSecond = 1'000'000'000;
constexpr int kLeft = PlotMargins::kLeft;
constexpr int kHeader = PlotMargins::kHeader;
constexpr int kBottom = PlotMargins::kBottom;
const QString kNoData = QStringLiteral("无数据");

// WholeRun has no fixed length and falls through to a minute; viewSpan() works that span out from
// the store and does not ask here.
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
    // With `end` 10000 this looks at indices 9999 down to 5904, so a long stretch of damaged
    // readings costs a bounded search. When the ring has already dropped everything before `end`,
    // as can happen to a plot frozen for long, the loop does not run and the result is null.
    for (qint64 i = std::min(end, ring.endIndex()) - 1; i >= first && i >= end - 4096; --i) {
        // Run indices count from the start of the run, ring positions from the oldest reading
        // still held: with `first` at 1000, run index 1005 is position 5.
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
    // The font is part of the key because one text has another size in another font. The colour is
    // not: the painter's pen gives it when the text is drawn.
    const QString key = p.font().key() + u'\x1f' + text;
    auto it = cache.find(key);
    if (it == cache.end()) {
        // Emptied before the insertion, so the iterator taken below stays valid; the cache holds
        // at most 513 texts.
        if (cache.size() > 512)
            cache.clear();
        QStaticText st(text);
        st.setTextFormat(Qt::PlainText);
        st.setPerformanceHint(QStaticText::AggressiveCaching);
        // Laid out for the painter's own font before size() is asked, since the alignment below
        // rests on that size.
        st.prepare(QTransform(), p.font());
        it = cache.insert(key, st);
    }
    // QRect::right() and bottom() are the last pixel inside, hence the + 1. In a box from 0, 56
    // wide, a text 40 wide aligned right starts at 55 + 1 - 40 = 16. Without a flag for a
    // direction, the text starts at the left or the top.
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
    // The key holds no font, so each caller has to pass metrics of the same font; the time plot's
    // headers use their 12 pixel one.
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

// A widget of 720 by 460 with two panels leaves 720 - 62 - 12 = 646 across and 460 - 44 - 8 - 22 =
// 386 down: two panels of 193, with tops at 22 and 245. `panels` must have room for `count`
// rectangles.
void stackPanels(QSize size, int count, QRect *panels, int minHeight)
{
    using M = PlotMargins;
    const int w = std::max(1, size.width() - M::kLeft - M::kRight);
    // In a widget too low for its panels the minimum height wins, and the lower panels run past
    // the widget's edge.
    const int h = std::max(count * minHeight, size.height() - count * M::kHeader - (count - 1) * M::kGap - M::kBottom);
    int top = M::kHeader;
    for (int i = 0; i < count; ++i) {
        // For example, 356 shared by three gives 118, 118 and 120, so the lowest panel always ends
        // just above the time labels.
        const int ph = i == count - 1 ? h - (count - 1) * (h / count) : h / count;
        panels[i] = QRect(M::kLeft, top, w, ph);
        top += ph + M::kGap + M::kHeader;
    }
}

// The labels are children of the form's parent widget and m_rows holds plain pointers to them, so
// the rows must not be used once that widget is gone.
StatsRows::StatsRows(QFormLayout *form, std::initializer_list<QString> captions, bool wrap)
{
    QWidget *owner = form->parentWidget();
    for (const QString &caption : captions) {
        auto *value = new QLabel(owner);
        value->setTextInteractionFlags(Qt::TextSelectableByMouse);
        value->setWordWrap(wrap);
        form->addRow(caption, value);
        m_rows.emplace_back(caption, value);
    }
}

// Captions are compared as whole texts and the first match wins, so a caption given twice leaves
// its second row out of reach. An unknown caption gives null, which set() and value() both allow
// for.
QLabel *StatsRows::label(const QString &caption) const
{
    for (const auto &[name, label] : m_rows) {
        if (name == caption)
            return label;
    }
    return nullptr;
}

void StatsRows::set(const QString &caption, const QString &text)
{
    if (QLabel *l = label(caption); l && l->text() != text)
        l->setText(text);
}

// An unknown caption and a row with no text yet give the same empty string.
QString StatsRows::value(const QString &caption) const
{
    const QLabel *l = label(caption);
    return l ? l->text() : QString();
}

QString chooseSaveFile(QWidget *parent, const QString &title, const QString &suggested, const QString &filter,
                       const QString &suffix)
{
    QFileDialog dialog(parent, title, suggested, filter);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    // Appended by the dialog to a name typed without a suffix, so the path returned below already
    // carries it.
    dialog.setDefaultSuffix(suffix);
    dialog.selectFile(suggested);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return {};
    return dialog.selectedFiles().constFirst();
}

QString degreesText(double degrees, int decimals)
{
    // The system's locale is read once: asking for it costs more than the formatting.
    static const QLocale locale = QLocale::system();
    return locale.toString(degrees, 'f', decimals);
}

// Only a reference to the readings is kept, so they must outlive the widget.
TimePlot::TimePlot(const RunReadings &readings, QWidget *parent)
    : QWidget(parent), m_readings(readings), m_now(monotonicNowNs)
{
    // Qt no longer clears the background before a paint, so paintEvent() has to fill the whole
    // widget itself.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    // Gives the panels their rectangles at once, because columnNs() and panelRect() may be asked
    // before the first resize or paint.
    layoutPanels();
}

void TimePlot::setSpan(TrendSpan span)
{
    m_span = span;
    update();
}

void TimePlot::setFrozen(bool frozen)
{
    // The picture is taken only on the step from running to frozen; a second setFrozen(true) keeps
    // the first one. Unfreezing leaves the values in place, where they are not read while m_frozen
    // is false.
    if (frozen && !m_frozen) {
        const TrendStore &store = m_readings.store();
        // Just past the latest reading at least: the span's end is open, and the newest reading
        // belongs in the picture that its header describes.
        m_frozenNow = std::max(m_now(), store.isEmpty() ? 0 : store.latest().monoNs + 1);
        // A run index: readings that arrive later have this index or a higher one, and so stay out
        // of the frozen header's latest value.
        m_frozenEnd = store.total();
        // The labels keep the wall time they had: a clock set meanwhile must not move them.
        m_frozenAnchor = store.isEmpty() ? TrendSample{} : store.latest();
    }
    m_frozen = frozen;
    update();
}

// One minute over 646 columns is about 92.9 ms a column. The width is held to at least 1 so that
// an empty panel does not divide by zero.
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
    // A reading can carry a time later than the clock just read; the end then moves past it. A
    // frozen plot skips this, as m_frozenNow was set by the same rule and must not follow newer
    // readings.
    if (!store.isEmpty() && !m_frozen)
        t1 = std::max(t1, store.latest().monoNs + 1);
    if (m_span != TrendSpan::WholeRun) {
        t0 = t1 - spanNs(m_span);
        return;
    }
    // The whole run, from its first reading; a minute at least, so a young run fills from the left.
    const qint64 first = store.isEmpty() ? t1 : store.reachNs(int(store.levels().size()) - 1);
    t0 = first;
    // The end is moved and not the start: a run 10 s old fills the left sixth of the panel and
    // grows to the right.
    if (t1 - t0 < 60 * kSecond)
        t1 = t0 + 60 * kSecond;
}

void TimePlot::setView(TrendView view)
{
    m_view = view;
    // Done here as well as in the paint, so that panelRect() agrees with the new panelCount()
    // straight away.
    layoutPanels();
    update();
}

void TimePlot::layoutPanels()
{
    const int n = panelCount();
    stackPanels(size(), n, m_panels);
    // Clears the rectangles the view does not use; otherwise panelRect(2) would still give the
    // resultant's place after a return to the measured view.
    for (int i = n; i < kMaxPanels; ++i)
        m_panels[i] = QRect();
}

void TimePlot::resizeEvent(QResizeEvent *)
{
    layoutPanels();
}

int TimePlot::xAt(qint64 monoNs) const
{
    const QRect &r = m_panels[0];
    // With a span of 60 s and a panel 646 wide from x = 62, a time 15 s in gives 0.25 × 646, cut
    // to 161, so x = 223. The end of the span would give column 646 and is held to the last one,
    // 645.
    const double f = double(monoNs - m_t0) / double(std::max<qint64>(1, m_t1 - m_t0));
    return r.left() + std::clamp(int(f * r.width()), 0, r.width() - 1);
}

int TimePlot::yAt(int panel, double degrees) const
{
    const int i = index(panel);
    const QRect &r = m_panels[i];
    // The fraction is 0 at the bottom row and 1 at the top one. In a panel 193 high with its
    // bottom at 214, a value of 0.5 on a scale from 0 to 2 lies 0.25 × 192 = 48 rows up, at y =
    // 166. The small lower bound keeps a scale without height from dividing by zero.
    const double f = (degrees - m_lo[i]) / std::max(1e-9, m_hi[i] - m_lo[i]);
    // A value far off the scale (a damaged frame's, an unbounded resultant) stays a coordinate.
    return r.bottom() - int(std::lround(std::clamp(f, -8.0, 8.0) * (r.height() - 1)));
}

void TimePlot::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(rect(), palette().color(QPalette::Base));
    const QColor text = palette().color(QPalette::Text);
    const QColor grid(222, 222, 222);
    const TrendStore &store = m_readings.store();
    // Fixed once for the whole paint: the columns, the summary, the time labels and xAt() must all
    // speak of the same span although the clock runs on.
    viewSpan(m_t0, m_t1);
    layoutPanels();

    const int columns = m_panels[0].width();
    // The bands made from these columns and the drawing loop below share one index, the pixel
    // column counted from the panel's left edge.
    const std::vector<PlotColumn> cols = decimate(store, m_t0, m_t1, columns);
    // The headers' figures from the same readings as the curve and at the same moment, so that
    // one picture (and its PNG) agrees with itself.
    const SpanSummary sum = summarize(store, m_t0, m_t1);
    const TrendSample *latest = latestSound(store, m_frozen ? m_frozenEnd : store.total());
    m_damagedInView = sum.damaged;
    // Left out while frozen, since store.latest() may then be newer than the picture.
    const bool latestDamaged = !store.isEmpty() && !store.latest().checksumOk && !m_frozen;

    // What each panel draws: its columns, its colour, its title and the span's figures.
    struct Panel {
        std::vector<ColumnBand> bands;
        QColor colour;
        QString head;
    };
    std::vector<Panel> panels;
    // The statistics are in thousandths of a degree, and `by` is the reference in degrees: a
    // minimum of 1250 against 1.0 reads 0.250. The standard deviation is not shifted, because
    // taking off a constant does not change the spread.
    const auto statsText = [](const RunningStats &st, double by) {
        if (st.isEmpty())
            return QString();
        return QStringLiteral("  最小 %1  最大 %2  平均 %3  标准差 %4")
            .arg(degreesText(st.min / 1000.0 - by), degreesText(st.max / 1000.0 - by),
                 degreesText(st.mean / 1000.0 - by, 4), degreesText(st.stddev() / 1000.0, 4));
    };
    const auto latestText = [](double v) { return QStringLiteral("  最新 ") + degreesText(v); };
    if (m_view == TrendView::Measured) {
        for (int axis = 0; axis < 2; ++axis) {
            QString head = axis == 0 ? QStringLiteral("X（°）") : QStringLiteral("Y（°）");
            if (latest)
                head += latestText((axis == 0 ? latest->xMilli() : latest->yMilli()) / 1000.0);
            head += statsText(axis == 0 ? sum.x : sum.y, 0);
            panels.push_back({monitor::measuredBands(cols, axis), axis == 0 ? TrendColours::x() : TrendColours::y(), head});
        }
    } else {
        // Asked once per paint, so that the curves, the latest values and the statistics use the
        // same reference.
        const ChangeBasis basis = changeBasis();
        ChangeBands change = monitor::changeBands(store, m_t0, m_t1, cols, basis.reference, basis.resultant);
        const monitor::ReferenceAngles ref = basis.reference.value_or(monitor::ReferenceAngles{});
        std::optional<monitor::Change> now;
        if (latest)
            now = monitor::changeFrom(latest->xMilli() / 1000.0, latest->yMilli() / 1000.0, basis.reference, basis.resultant);
        const bool measured = !basis.reference;
        QString dx = measured ? QStringLiteral("X（°，未设基准）") : QStringLiteral("ΔX（°）");
        QString dy = measured ? QStringLiteral("Y（°，未设基准）") : QStringLiteral("ΔY（°）");
        QString tilt = measured ? QStringLiteral("合成倾角（°，按测量值）") : QStringLiteral("合成倾角（°）");
        if (now) {
            dx += latestText(now->dx);
            dy += latestText(now->dy);
            tilt += latestText(now->tilt) + QStringLiteral("  方向 ") + degreesText(now->direction, 1) + QStringLiteral("°");
        }
        // The change differs from the measured angle by a constant, so X's and Y's own statistics
        // serve after a shift. The resultant is not such a shift and needs the range taken from
        // its columns.
        dx += statsText(sum.x, ref.x);
        dy += statsText(sum.y, ref.y);
        // The resultant's extremes as drawn: exact at full resolution, the buckets' bounds beyond.
        const auto range = valueRange(cols.size(), [&](std::size_t i) {
            return cols[i].sound > 0 ? std::optional(std::pair(change.tilt[i].lo, change.tilt[i].hi)) : std::nullopt;
        });
        if (range)
            tilt += QStringLiteral("  最小 %1  最大 %2").arg(degreesText(range->first), degreesText(range->second));
        // The order is fixed by panelCount() and the panel numbers callers use: ΔX, ΔY, resultant.
        // The bands are moved out only here, after the range above has read change.tilt.
        panels.push_back({std::move(change.dx), TrendColours::x(), dx});
        panels.push_back({std::move(change.dy), TrendColours::y(), dy});
        panels.push_back({std::move(change.tilt), TrendColours::tilt(), tilt});
    }

    QFont small = font();
    small.setPixelSize(12);
    p.setFont(small);
    const QFontMetrics fm(small);

    const int count = int(panels.size());
    for (int i = 0; i < count; ++i) {
        const QRect &r = m_panels[i];
        const std::vector<ColumnBand> &bands = panels[std::size_t(i)].bands;

        // The scale: the extremes of the sound readings in view.
        const auto [lo, hi] = valueRange(bands.size(), [&](std::size_t c) {
            // A column without sound readings has no extremes to give, and damaged ones must not
            // stretch the scale. With no sound column in view the ticks are asked for 0 to 0.
            return cols[c].sound > 0 ? std::optional(std::pair(bands[c].lo, bands[c].hi)) : std::nullopt;
        }).value_or(std::pair(0.0, 0.0));
        // About one tick for each 28 pixels: a panel 193 high asks for 193 / 28 + 1 = 7, and a
        // very low one still for 2.
        const ValueTicks ticks = valueTicks(lo, hi, std::max(2, r.height() / 28 + 1));
        // Has to be set before the grid is drawn, as yAt() reads this panel's scale from here.
        m_lo[i] = ticks.lo;
        m_hi[i] = ticks.hi;

        m_head[i] = panels[std::size_t(i)].head;
        // The warning of damaged frames keeps the right end of the upper header; the header's
        // statistics give way to it (elided) rather than being drawn over.
        QString warn;
        if (i == 0 && m_damagedInView > 0)
            warn = QStringLiteral("校验错误 %1 帧").arg(m_damagedInView);
        if (i == 0 && latestDamaged)
            warn = QStringLiteral("最新帧校验错误") + (warn.isEmpty() ? QString() : QStringLiteral("，") + warn);
        int headWidth = r.width();
        // Reset at the first panel, so a warning from an earlier paint leaves no rectangle behind.
        if (i == 0)
            m_warnRect = QRect();
        if (!warn.isEmpty()) {
            const int warnWidth = std::min(fm.horizontalAdvance(warn), r.width());
            m_warnRect = QRect(r.right() + 1 - warnWidth, 0, warnWidth, kHeader - 4 + fm.descent());
            // The 12 pixels keep header and warning apart: with 646 across and a warning of 100,
            // the header is elided to 534.
            headWidth = std::max(0, r.width() - warnWidth - 12);
            p.setPen(TrendColours::damaged());
            drawText(p, m_warnRect, Qt::AlignRight | Qt::AlignBottom, warn);
        }
        const int headY = r.top() - 6;
        const int headTop = r.top() - kHeader;
        const QString shown = elided(fm, m_head[i], headWidth);
        m_headRect[i] = QRect(r.left(), headTop, std::min(fm.horizontalAdvance(shown), headWidth), headY + fm.descent() - headTop);
        p.setPen(panels[std::size_t(i)].colour);
        drawText(p, QRect(r.left(), headTop, headWidth, headY + fm.descent() - headTop), Qt::AlignLeft | Qt::AlignBottom, shown);

        // Grid and value labels.
        p.setPen(grid);
        // drawRect() with a one-pixel pen covers one pixel more than the rectangle's width and
        // height, so it is shrunk to stay inside the panel.
        p.drawRect(r.adjusted(0, 0, -1, -1));
        for (const double v : ticks.values) {
            const int y = yAt(i, v);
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
            // Put back because the labels of the next panel, and the time labels after the loop,
            // are drawn in the painter's current font.
            p.setFont(small);
        }
    }

    // The time labels under the lowest panel, in wall time as the latest reading places it.
    WallTimeMap wall;
    qint32 offset = 0;
    // A plot frozen before any reading came has no anchor of its own and takes one of the branches
    // below.
    if (m_frozen && m_frozenEnd > 0) {
        wall.setAnchor(m_frozenAnchor.monoNs, m_frozenAnchor.wallMs);
        offset = m_frozenAnchor.utcOffsetS;
    } else if (!store.isEmpty()) {
        wall.setAnchor(store.latest().monoNs, store.latest().wallMs);
        offset = store.latest().utcOffsetS;
    } else {
        // Without a reading there is nothing to tie the two clocks together, so the computer's
        // present time labels the empty plot.
        const QDateTime now = QDateTime::currentDateTime();
        wall.setAnchor(m_now(), now.toMSecsSinceEpoch());
        offset = now.offsetFromUtc();
    }
    {
        const QRect &r = m_panels[count - 1];
        const qint64 w0 = wall.wallMsAt(m_t0), w1 = wall.wallMsAt(m_t1);
        // Measured from the longest of the formats below plus 12 pixels of space, so neighbouring
        // labels do not touch whichever format is chosen. At 96 pixels a label, a panel 646 wide
        // asks for 6 ticks.
        const int labelWidth = fm.horizontalAdvance(QStringLiteral("00-00 00:00:00")) + 12;
        const TimeTicks tt = timeTicks(w0, w1, offset, std::max(1, r.width() / labelWidth));
        // Seconds appear only when ticks are less than a minute apart, and the date only when the
        // view is longer than a day (86,400,000 ms).
        const QString format = tt.stepMs < 60'000 ? QStringLiteral("HH:mm:ss")
                             : (w1 - w0 > 86'400'000 ? QStringLiteral("MM-dd HH:mm") : QStringLiteral("HH:mm"));
        const QTimeZone zone(offset);
        for (const qint64 ms : tt.wallMs) {
            const int x = xAt(wall.monoNsAt(ms));
            for (int i = 0; i < count; ++i) {
                p.setPen(grid);
                p.drawLine(x, m_panels[i].top(), x, m_panels[i].bottom());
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
    // In long spans neighbouring columns can lie further apart than a pause does. An hour over 646
    // columns is about 5.6 s a column, so gaps up to about 8.4 s are still joined if that exceeds
    // kLivePauseNs; otherwise the curve could fall apart into dots.
    const qint64 joinNs = std::max<qint64>(kLivePauseNs, colNs + colNs / 2);
    // Where one column follows the next, the stroke of a column reaches to where the one before
    // ended: the curve is a run of one-pixel spans, filled, with no line to rasterise.
    QList<QRect> spans[kMaxPanels];
    QList<QLine> lines[kMaxPanels];
    QList<QPoint> crosses[kMaxPanels];
    int prevColumn = -1;
    for (int c = 0; c < columns; ++c) {
        const PlotColumn &col = cols[std::size_t(c)];
        const int x = m_panels[0].left() + c;
        if (col.damaged > 0) {
            // Damaged values may lie far outside the scale: drawn at its edge then.
            for (int i = 0; i < count; ++i) {
                const QRect &r = m_panels[i];
                const ColumnBand &b = panels[std::size_t(i)].bands[std::size_t(c)];
                // Only the two extremes are marked, however many damaged readings share the
                // column. The margin of 3 is the cross's arm, so a cross at the edge stays whole.
                for (const double v : {b.damagedLo, b.damagedHi})
                    crosses[i].append({x, std::clamp(yAt(i, v), r.top() + 3, r.bottom() - 3)});
            }
        }
        // A column without sound readings does not become prevColumn, so the curve can pass over
        // it when the pause is short enough.
        if (col.sound == 0)
            continue;
        const PlotColumn *prev = prevColumn >= 0 ? &cols[std::size_t(prevColumn)] : nullptr;
        // Measured from the last reading of the previous column to the first of this one. Three
        // cases follow: neighbouring columns are joined within the stroke, columns further apart
        // by a line, and after a longer pause nothing is drawn between them.
        const bool joined = prev && col.firstNs - prev->lastNs <= joinNs;
        const bool adjacent = joined && prevColumn == c - 1;
        for (int i = 0; i < count; ++i) {
            const std::vector<ColumnBand> &bands = panels[std::size_t(i)].bands;
            const ColumnBand &b = bands[std::size_t(c)];
            int top = yAt(i, b.hi), bottom = yAt(i, b.lo);
            if (adjacent) {
                // y grows downwards, so `top` is the smaller number. If the previous column ended
                // at y = 100 and this one covers 80 to 90, the stroke becomes 80 to 100 and leaves
                // no hole.
                const int from = yAt(i, bands[std::size_t(prevColumn)].last);
                top = std::min(top, from);
                bottom = std::max(bottom, from);
            } else if (joined) {
                lines[i].append(QLine(m_panels[0].left() + prevColumn, yAt(i, bands[std::size_t(prevColumn)].last), x,
                                      yAt(i, b.first)));
            }
            // Both ends are included, so a column with a single value still gets one pixel.
            spans[i].append(QRect(x, top, 1, bottom - top + 1));
        }
        prevColumn = c;
    }
    for (int i = 0; i < count; ++i) {
        // Strokes may run beyond the scale, since yAt() allows eight times its height; the clip
        // keeps them off the headers and labels, with 4 pixels to spare for what lies on the edge.
        p.setClipRect(m_panels[i].adjusted(-4, -4, 4, 4));
        const QColor colour = panels[std::size_t(i)].colour;
        for (const QRect &span : std::as_const(spans[i]))
            p.fillRect(span, colour);
        p.setPen(QPen(colour, 0));
        p.drawLines(lines[i]);
        // The crosses come after the curve of their panel so that it cannot cover them.
        p.setPen(QPen(TrendColours::damaged(), 0));
        for (const QPoint &cross : std::as_const(crosses[i]))
            drawCross(p, cross, 3);
    }
}

LevelView::LevelView(const RunReadings &readings, QWidget *parent) : QWidget(parent), m_readings(readings)
{
    setAttribute(Qt::WA_OpaquePaintEvent);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

// Zero or less makes the next paint choose the scale from the trail. Until that paint, pointAt()
// still converts with the scale last shown.
void LevelView::setScale(double degrees)
{
    m_scale = degrees;
    update();
}

void LevelView::setFrozen(bool frozen)
{
    m_frozen = frozen;
    // The total is taken at each call, so calling this again while frozen moves the picture on to
    // the readings that came since.
    m_frozenEnd = m_readings.store().total();
    update();
}

QRect LevelView::square() const
{
    // 20 pixels are kept below for the line of figures and 8 for the margins: a view of 260 by 260
    // gets a square of 232 at (14, 4).
    const int side = std::max(10, std::min(width(), height() - 20) - 8);
    return QRect((width() - side) / 2, 4, side, side);
}

QPoint LevelView::pointAt(double x, double y) const
{
    const QRect sq = square();
    const double half = sq.width() / 2.0;
    // Values beyond the scale stop at the edge of the square. With 2° shown and a side of 232, x =
    // 1° lies 0.5 × 115 = 57.5 right of the centre at 129, rounded to 187. The y term is subracted
    // so that positive angles point up.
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
    // If the ring has dropped all the readings from before the freeze, `begin` ends up past `end`,
    // the trail stays empty and the view says there is no data.
    const qint64 end = std::min(m_frozen ? m_frozenEnd : store.total(), ring.endIndex());
    const qint64 begin = std::max(ring.firstIndex(), end - kTrail);

    // In the change view the level is centred on the reference: ΔX against ΔY.
    const std::optional<monitor::ReferenceAngles> reference = m_plot && m_plot->view() == TrendView::Change
        ? m_plot->changeBasis().reference
        : std::nullopt;
    const bool change = reference.has_value();
    const double rx = change ? reference->x : 0, ry = change ? reference->y : 0;

    // The trail's sound readings, oldest first; the newest reading may be damaged.
    std::vector<const TrendSample *> trail;
    trail.reserve(kTrail);
    double reach = 0;
    for (qint64 i = begin; i < end; ++i) {
        const TrendSample &s = ring.at(std::size_t(i - ring.firstIndex()));
        if (!s.checksumOk)
            continue;
        trail.push_back(&s);
        // Taken from sound readings only, so one damaged value cannot blow up the scale that
        // follows the trail.
        reach = std::max({reach, std::abs(s.xMilli() / 1000.0 - rx), std::abs(s.yMilli() / 1000.0 - ry)});
    }
    const TrendSample *newest = end > begin ? &ring.at(std::size_t(end - 1 - ring.firstIndex())) : nullptr;

    m_shown = m_scale;
    if (m_scale <= 0) {
        // The smallest round bound with a fifth to spare: 1, 2, 2.5 or 5 times a power of ten.
        const double want = std::max(0.01, reach * 1.2);
        const double power = std::pow(10.0, std::floor(std::log10(want)));
        // Stands when none of the factors is enough. A reach of 0.9 wants 1.08 and gets 2; one of
        // 5 wants 6, which is more than 5, and gets 10. The tolerance in the loop keeps a bound
        // that is missed only by rounding.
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
    // A radius of a quarter of the side marks half the shown scale.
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
        // Age is the place in the trail: of 48 dots the oldest has an opacity of 33 and the newest
        // 200, out of 255.
        dot.setAlpha(int(30 + 170 * double(i + 1) / double(trail.size())));
        p.fillRect(QRect(pointAt(trail[i]->xMilli() / 1000.0 - rx, trail[i]->yMilli() / 1000.0 - ry) - QPoint(2, 2), QSize(5, 5)), dot);
    }
    p.setRenderHint(QPainter::Antialiasing);
    // The newest reading is placed even when damaged; pointAt() holds a wild value to the edge,
    // and the cross tells it from a sound one.
    const QPoint at = pointAt(newest->xMilli() / 1000.0 - rx, newest->yMilli() / 1000.0 - ry);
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
               QStringLiteral("%1 %2°   %3 %4°%5")
                   .arg(change ? QStringLiteral("ΔX") : QStringLiteral("X"), degreesText(newest->xMilli() / 1000.0 - rx),
                        change ? QStringLiteral("ΔY") : QStringLiteral("Y"), degreesText(newest->yMilli() / 1000.0 - ry),
                        newest->checksumOk ? QString() : QStringLiteral("  校验错误")));
}

} // namespace tilt
