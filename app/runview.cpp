/*
 * Draws a recorded run as an X and a Y curve over one time span, with statistics, alarm events and
 * export beside it. Mouse and key input changes the plot's span, and the window recomputes the
 * statistics from it. Files are read, and the alarm rules applied to them, on a worker thread into
 * a fresh run; the window's thread swaps it in once the load has succeeded, so a failed load
 * leaves the old picture standing. While following is on, a timer lets the run take in what its
 * files have gained. The window owns the run and the plot only points to it.
 */
#include "app/runview.h"

#include "app/trendplots.h"
#include "base/places.h"
#include "readings/axisticks.h"
#include "serial/portmap.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QImageWriter>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QLocale>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QRubberBand>
#include <QShortcut>
#include <QThread>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace tilt {

namespace {

// paintEvent() places the tick labels and headers by these, so they have to agree with the margins
// that stackPanels() leaves around the panels.
constexpr int kLeft = PlotMargins::kLeft;
constexpr int kHeader = PlotMargins::kHeader;
constexpr int kBottom = PlotMargins::kBottom;
// A load shows its progress once it has taken this long.
constexpr qint64 kProgressAfterMs = 500;

// The statistics panel, one row each.
const QString kSpanRow = QStringLiteral("显示范围");
// The captions are also the keys by which m_stats fills and returns a row, so they must stay
// distinct, and a new one has to be added to the lists in build() as well.
const QString kReadings = QStringLiteral("读数");
const QString kDamagedRow = QStringLiteral("校验错误");
const QString kXMean = QStringLiteral("X 平均");
const QString kXSpread = QStringLiteral("X 标准差");
const QString kXMin = QStringLiteral("X 最小");
const QString kXMax = QStringLiteral("X 最大");
const QString kYMean = QStringLiteral("Y 平均");
const QString kYSpread = QStringLiteral("Y 标准差");
const QString kYMin = QStringLiteral("Y 最小");
const QString kYMax = QStringLiteral("Y 最大");

// Every time of one picture is shown in one zone, the run's (ReplayRun::zone()).
QString wallText(qint64 wallMs, const QTimeZone &zone, const QString &format)
{
    return QDateTime::fromMSecsSinceEpoch(wallMs, zone).toString(format);
}

// The zone's offset at that very moment, so daylight saving counts as it stood then. The moment is
// handed over in UTC, cut to whole milliseconds.
qint32 offsetAt(const QTimeZone &zone, qint64 ns)
{
    return zone.offsetFromUtc(QDateTime::fromMSecsSinceEpoch(ns / 1'000'000, QTimeZone::utc()));
}

// Without a run the axis still needs a zone, so the system's stands in.
QTimeZone zoneOf(const ReplayRun *run)
{
    return run ? run->zone() : QTimeZone::systemTimeZone();
}

// Where a reading is in time, as the operator reads it: a log's record number and the minute
// its record wrote, with the place in the minute marked as spread; a CSV's own time stamp.
QString sampleText(const ReplaySample &s, const QTimeZone &zone)
{
    // A sample holds microdegrees: 1250000 is divided by 1e6 and shown as 1.25 degrees.
    const QString values = QStringLiteral("X %1°  Y %2°").arg(degreesText(s.xMicroDeg / 1e6), degreesText(s.yMicroDeg / 1e6))
        + (s.checksumOk ? QString() : QStringLiteral("  校验错误"));
    // The hour and minute come from the record itself, while the time after "约" is computed from
    // wallMs. Showing both keeps what the log wrote apart from what was estimated.
    if (s.minuteOnly)
        return QStringLiteral("记录 %1，%2 %3:%4（日志只记到分钟；分钟内的时刻按均匀分布估计，约 %5）  %6")
            .arg(s.recordNo)
            .arg(wallText(s.wallMs, zone, QStringLiteral("yyyy-MM-dd")))
            .arg(s.hour, 2, 10, QLatin1Char('0'))
            .arg(s.minute, 2, 10, QLatin1Char('0'))
            .arg(wallText(s.wallMs, zone, QStringLiteral("HH:mm:ss")), values);
    return QStringLiteral("记录 %1，%2  %3").arg(s.recordNo).arg(wallText(s.wallMs, zone,
                                                                         QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")), values);
}

// The short form for the statistics rows. A log that wrote only minutes gets no seconds here, as
// they would be an estimate: record 12 at 9:05 reads "记录 12，09:05".
QString whenText(const ReplaySample &s, const QTimeZone &zone)
{
    if (s.minuteOnly)
        return QStringLiteral("记录 %1，%2:%3").arg(s.recordNo).arg(s.hour, 2, 10, QLatin1Char('0')).arg(s.minute, 2, 10, QLatin1Char('0'));
    return QStringLiteral("记录 %1，%2").arg(s.recordNo).arg(wallText(s.wallMs, zone, QStringLiteral("HH:mm:ss")));
}

QString durationText(qint64 ns)
{
    // Two units at most, the rest cut off and not rounded. Each unit runs on to twice the next
    // one's size, so 119 seconds stay seconds and 120 become "2 分 0 秒"; 90061 seconds give "25 小时
    // 1 分", and days start at 48 hours.
    const qint64 s = ns / 1'000'000'000;
    if (s < 120)
        return QStringLiteral("%1 秒").arg(s);
    if (s < 7200)
        return QStringLiteral("%1 分 %2 秒").arg(s / 60).arg(s % 60);
    if (s < 172800)
        return QStringLiteral("%1 小时 %2 分").arg(s / 3600).arg(s / 60 % 60);
    return QStringLiteral("%1 天 %2 小时").arg(s / 86400).arg(s / 3600 % 24);
}

// The initial m_chooseOpen. A cancelled dialog gives an empty list, on which chooseFiles() does
// nothing.
QStringList chooseOpenWithDialog(QWidget *parent)
{
    return QFileDialog::getOpenFileNames(parent, QStringLiteral("打开记录"), defaultLogFolder(),
                                         QStringLiteral("记录和 CSV (*.txt *.csv);;所有文件 (*)"));
}


} // namespace

// The marks must come in time order, because each is compared only with the newest group. The
// distance is taken from the group's first mark, so a dense row does not melt into one: marks at x
// 100, 104 and 107 give a group of two at 100 and a new one at 107. The end t1 itself is outside.
std::vector<MarkGroup> markGroups(const std::vector<std::pair<qint64, QColor>> &marks, qint64 t0, qint64 t1,
                                  const std::function<int(qint64)> &xAt)
{
    constexpr int kApart = 6; // pixels
    std::vector<MarkGroup> out;
    for (const auto &[ns, colour] : marks) {
        if (ns < t0 || ns >= t1)
            continue;
        const int x = xAt(ns);
        if (!out.empty() && x - out.back().x < kApart) {
            ++out.back().count;
            // The colours from take() have 0 green for an alarm and 140 for a warning, so less
            // green ranks as more severe. A new mark colour has to fit that order.
            if (colour.green() < out.back().colour.green())
                out.back().colour = colour; // the alarm's red over the warning's orange
            continue;
        }
        out.push_back({x, 1, colour});
    }
    return out;
}

// File names only, without their folders: three files starting with a.txt read "a.txt 等 3 个文件". No
// paths give an empty title.
QString runTitle(const QStringList &paths)
{
    if (paths.isEmpty())
        return {};
    const QString first = QFileInfo(paths.front()).fileName();
    return paths.size() == 1 ? first : QStringLiteral("%1 等 %2 个文件").arg(first).arg(paths.size());
}

RunPlot::RunPlot(QWidget *parent) : QWidget(parent)
{
    // Turning the wheel over the plot also gives it the focus, so the arrow and zoom keys work
    // right after it.
    setFocusPolicy(Qt::WheelFocus);
    // Without tracking, move events would come only while a button is held, and point() could not
    // follow a free pointer.
    setMouseTracking(true);
    // Qt no longer clears the background, so paintEvent() has to fill the whole rectangle before
    // it draws anything else.
    setAttribute(Qt::WA_OpaquePaintEvent);
    m_band = new QRubberBand(QRubberBand::Rectangle, this);
}

void RunPlot::setSpan(qint64 t0, qint64 t1)
{
    m_span.show(t0, t1);
    changed();
}

// update() only queues the repaint, so listeners of spanChanged() run before the new span is on
// the screen. They can read it from span() already.
void RunPlot::changed()
{
    update();
    emit spanChanged();
}

// The panels must be placed before xAt(), nsAt() or the mouse handlers are used, since all of
// these measure against m_panels. It is therefore done on each resize and again at the start of
// each paint.
void RunPlot::layoutPanels()
{
    stackPanels(size(), 2, m_panels, 10);
}

void RunPlot::resizeEvent(QResizeEvent *)
{
    layoutPanels();
}

// Measures on the upper panel for both, which relies on the two sharing their left edge and width.
// In a span of 10 s over 500 pixels, 5 s lands 250 pixels from the left. Rounding down keeps a
// time just before the span out of the first column: -0.4 becomes -1, where cutting would give 0.
// The result is not clamped.
int RunPlot::xAt(qint64 ns) const
{
    const QRect &r = m_panels[0];
    const double f = double(ns - m_span.t0()) / double(std::max<qint64>(1, m_span.width()));
    return r.left() + int(std::floor(f * r.width()));
}

// The inverse of xAt(), giving the time at a pixel's left edge. An x outside the panel gives a
// time outside the span, so callers either check x first, as point() does, or leave the bounds to
// m_span.
qint64 RunPlot::nsAt(int x) const
{
    const QRect &r = m_panels[0];
    return m_span.t0() + qint64(double(x - r.left()) / double(std::max(1, r.width())) * double(m_span.width()));
}

void RunPlot::paintEvent(QPaintEvent *)
{
    // The clock starts before the columns are gathered, so m_paintNs holds the cost of summarizing
    // the run as well as that of drawing.
    const auto started = std::chrono::steady_clock::now();
    layoutPanels();
    QPainter p(this);
    p.fillRect(rect(), palette().base());
    QFont small = font();
    small.setPixelSize(12);
    p.setFont(small);
    const QFontMetrics fm(small);
    const QColor grid(225, 225, 225);
    const QColor text = palette().color(QPalette::Text);
    // One column for each pixel of the panel's width, so column i is drawn at r.left() + i.
    // Without a run the same number of empty columns is made, and the loops below need no case of
    // their own.
    const int columns = m_panels[0].width();
    const std::vector<ReplayRun::Column> cols = m_run ? m_run->columns(m_span.t0(), m_span.t1(), columns)
                                                      : std::vector<ReplayRun::Column>(std::size_t(columns));

    // The time ticks, in the run's one zone.
    const QTimeZone zone = zoneOf(m_run);
    // The tick positions use one offset, taken at the left edge. The labels go through wallText()
    // one by one, so each shows the zone's time at its own moment.
    const qint32 offset = offsetAt(zone, m_span.t0());
    const qint64 w0 = m_span.t0() / 1'000'000, w1 = m_span.t1() / 1'000'000;
    // Measured on the longest of the label formats plus a gap of 12 pixels. With labels 100 pixels
    // wide, a panel of 700 pixels asks for 7 ticks.
    const int labelWidth = fm.horizontalAdvance(QStringLiteral("00-00 00:00:00")) + 12;
    const TimeTicks tt = timeTicks(w0, w1, offset, std::max(1, m_panels[1].width() / labelWidth));
    // The step decides first: below a minute seconds are needed to tell two ticks apart, and from
    // 30 days on the date is enough. Between these, the date is added only when the span is longer
    // than a day. A step of 6 hours over 3 days takes "MM-dd HH:mm".
    const QString format = tt.stepMs < 60'000                ? QStringLiteral("HH:mm:ss")
                         : tt.stepMs >= 2'592'000'000        ? QStringLiteral("yyyy-MM-dd")
                         : w1 - w0 > 86'400'000              ? QStringLiteral("MM-dd HH:mm")
                                                             : QStringLiteral("HH:mm");

    for (int axis = 0; axis < 2; ++axis) {
        const QRect &r = m_panels[axis];
        // Only columns with sound readings count towards the scale, so a damaged value far off
        // cannot flatten the curve. The columns hold millidegrees and the axis degrees.
        const auto range = valueRange(cols.size(), [&](std::size_t i) {
            const ReplayRun::Column &c = cols[i];
            return c.sound > 0 ? std::optional(std::pair((axis == 0 ? c.xMin : c.yMin) / 1000.0, (axis == 0 ? c.xMax : c.yMax) / 1000.0))
                               : std::nullopt;
        });
        const bool any = range.has_value();
        const auto [lo, hi] = range.value_or(std::pair(0.0, 0.0));
        // About one tick for each 28 pixels of height, and two at least: 280 pixels ask for 11.
        // The panel's range is then taken from the ticks and not from the readings.
        const ValueTicks ticks = valueTicks(lo, hi, std::max(2, r.height() / 28 + 1));
        m_lo[axis] = ticks.lo;
        m_hi[axis] = ticks.hi;
        // Takes millidegrees, though the range is in degrees. The low end falls on the bottom
        // pixel and the high end on the top one, hence height - 1: from -1 to 1 degree in 201
        // pixels, 500 millidegrees lie 150 pixels above the bottom. The 1e-9 prevents a division
        // by zero when both ends are equal.
        auto yAt = [&](double millideg) {
            const double f = (millideg / 1000.0 - m_lo[axis]) / std::max(1e-9, m_hi[axis] - m_lo[axis]);
            return r.bottom() - int(std::lround(f * (r.height() - 1)));
        };

        p.setPen(axis == 0 ? TrendColours::x() : TrendColours::y());
        p.drawText(QRect(r.left(), 0 + (axis == 0 ? 0 : r.top() - kHeader), r.width(), kHeader),
                   Qt::AlignLeft | Qt::AlignVCenter, axis == 0 ? QStringLiteral("X（°）") : QStringLiteral("Y（°）"));
        p.setPen(grid);
        p.drawRect(r.adjusted(0, 0, -1, -1));
        for (const qint64 ms : tt.wallMs) {
            const int x = xAt(ms * 1'000'000);
            p.drawLine(x, r.top() + 1, x, r.bottom() - 1);
            // Both panels get the grid line, but only the lower one has labels under it. The pen
            // goes back to the grid colour afterwards because the next tick starts with a line.
            if (axis == 1) {
                p.setPen(text);
                // A label near an edge is moved inside rather than cut.
                const int left = std::clamp(x - labelWidth / 2, 0, std::max(0, width() - labelWidth));
                p.drawText(QRect(left, r.bottom() + 3, labelWidth, kBottom - 4),
                           Qt::AlignHCenter | Qt::AlignTop, wallText(ms, zone, format));
                p.setPen(grid);
            }
        }
        for (const double v : ticks.values) {
            // yAt() expects millidegrees and the ticks are in degrees.
            const int y = yAt(v * 1000.0);
            p.setPen(v == 0.0 ? QColor(170, 170, 170) : grid);
            p.drawLine(r.left(), y, r.right(), y);
            p.setPen(text);
            p.drawText(QRect(0, y - 8, kLeft - 6, 16), Qt::AlignRight | Qt::AlignVCenter, degreesText(v, ticks.decimals));
        }
        // Tells a loaded run with no sound reading in this span from having no run to draw at all.
        if (!any) {
            p.setPen(QColor(140, 140, 140));
            p.drawText(r, Qt::AlignCenter, m_run && !m_run->isEmpty() ? QStringLiteral("此范围内无读数") : QStringLiteral("无数据"));
        }

        // A column's extremes as one stroke, joined to the column before unless a gap lies
        // between them; damaged readings as small red crosses under the curve, so that many of
        // them near it never hide it.
        QList<QLine> lines;
        QList<QLine> crosses;
        // The last column that had a sound reading, or -1 before the first. It may lie several
        // pixels back: empty columns are passed over, and only c.joined decides whether the line
        // goes on. Readings in columns 10 and 14 with no gap between them are linked straight
        // across.
        int prevX = -1;
        double prevLast = 0;
        for (int i = 0; i < columns; ++i) {
            const ReplayRun::Column &c = cols[std::size_t(i)];
            const int x = r.left() + i;
            if (c.damaged > 0) {
                for (const double v : {axis == 0 ? c.damagedX.lo : c.damagedY.lo, axis == 0 ? c.damagedX.hi : c.damagedY.hi}) {
                    // A damaged value can be far outside the scale. It is held 2 pixels inside the
                    // panel, half a cross's size, so it still shows at the edge.
                    const int y = std::clamp(yAt(v), r.top() + 2, r.bottom() - 2);
                    crosses << QLine(x - 2, y - 2, x + 2, y + 2) << QLine(x - 2, y + 2, x + 2, y - 2);
                }
            }
            if (c.sound == 0)
                continue;
            const int yMin = yAt(axis == 0 ? c.xMin : c.yMin);
            const int yMax = yAt(axis == 0 ? c.xMax : c.yMax);
            lines << QLine(x, yMin, x, yMax);
            // From the last reading of the earlier column to the first of this one, as the curve
            // passed in time; the extremes would give a false slope.
            if (c.joined && prevX >= 0)
                lines << QLine(prevX, yAt(prevLast), x, yAt(axis == 0 ? c.xFirst : c.yFirst));
            prevX = x;
            prevLast = axis == 0 ? c.xLast : c.yLast;
        }
        // The clip keeps strokes and crosses inside the panel. It has to be lifted again because
        // the next panel, the mark counts and the caption are drawn elsewhere with the same
        // painter.
        p.save();
        p.setClipRect(r);
        p.setPen(QPen(TrendColours::damaged(), 1));
        p.drawLines(crosses);
        p.setPen(QPen(axis == 0 ? TrendColours::x() : TrendColours::y(), 1));
        p.drawLines(lines);
        p.restore();
    }

    // The alarm events across both panels; marks closer than a few pixels are one, in the
    // colour of the most severe, with their count.
    for (const MarkGroup &g : markGroups(m_marks, m_span.t0(), m_span.t1(), [this](qint64 ns) { return xAt(ns); })) {
        p.setPen(QPen(g.colour, 1, Qt::DashLine));
        for (const QRect &panel : m_panels)
            p.drawLine(g.x, panel.top() + 1, g.x, panel.bottom() - 1);
        if (g.count > 1) {
            p.setPen(g.colour);
            p.drawText(QRect(g.x + 2, m_panels[0].top() + 1, 40, 14), Qt::AlignLeft | Qt::AlignTop, QStringLiteral("×%1").arg(g.count));
        }
    }
    // The date and the span in the upper panel's header.
    p.setPen(text);
    p.drawText(QRect(m_panels[0].left(), 0, m_panels[0].width(), kHeader), Qt::AlignRight | Qt::AlignVCenter, caption());
    m_paintNs = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count();
}

QString RunPlot::caption() const
{
    if (!m_run || m_run->isEmpty())
        return {};
    const QTimeZone zone = zoneOf(m_run);
    // All five texts go in through one arg() call, so a percent sign in one of them is never taken
    // for a place marker. The ending tells a view of the whole run from one that is limited to its
    // last 100 years.
    return QStringLiteral("%1 – %2 %3（%4）%5")
        .arg(wallText(m_span.t0() / 1'000'000, zone, QStringLiteral("yyyy-MM-dd HH:mm")),
             wallText(m_span.t1() / 1'000'000, zone, QStringLiteral("yyyy-MM-dd HH:mm")), QString::fromUtf8(zone.id()),
             durationText(m_span.width()),
             m_span.isWhole() ? (m_span.bounded() ? QStringLiteral(" 最后 100 年") : QStringLiteral(" 全程")) : QString());
}

void RunPlot::wheelEvent(QWheelEvent *event)
{
    // A usual wheel notch is 120 units, and finer devices send parts of it, so steps may be a
    // fraction. One notch forward scales the span by 0.8, two by 0.64, and one backward by 1.25.
    // Sideways scrolling gives 0 and changes nothing.
    const double steps = event->angleDelta().y() / 120.0;
    if (steps == 0)
        return;
    // The pointer's place as a fraction of the panel's width, 0 at the left edge and 1 at the
    // right, for zoom() to hold on to.
    const double anchor = double(event->position().x() - m_panels[0].left()) / std::max(1, m_panels[0].width());
    m_span.zoom(std::pow(0.8, steps), anchor);
    changed();
    event->accept();
}

// A plain left press starts a selection; another button, or Shift with the left one, starts a pan.
// The place and the span's start are kept for both, as mouseMoveEvent() and mouseReleaseEvent()
// measure from them.
void RunPlot::mousePressEvent(QMouseEvent *event)
{
    m_pressAt = event->position().toPoint();
    m_pressT0 = m_span.t0();
    if (event->button() == Qt::LeftButton && !(event->modifiers() & Qt::ShiftModifier)) {
        m_selecting = true;
        m_band->setGeometry(QRect(m_pressAt, QSize()));
        m_band->show();
    } else {
        m_panning = true;
        setCursor(Qt::ClosedHandCursor);
    }
}

void RunPlot::mouseMoveEvent(QMouseEvent *event)
{
    const QPoint at = event->position().toPoint();
    if (m_selecting) {
        // Only the horizontal extent counts for the zoom, so the band covers both panels from top
        // to bottom. Taking the smaller and larger x lets the drag run either way.
        m_band->setGeometry(QRect(QPoint(std::min(at.x(), m_pressAt.x()), m_panels[0].top()),
                                  QPoint(std::max(at.x(), m_pressAt.x()), m_panels[1].bottom())));
    } else if (m_panning) {
        // The shift is measured from the press and not from the last move, so rounding does not
        // add up. Dragging 100 pixels to the right on a panel of 1000 gives -0.1: a span of 60
        // minutes then starts 6 minutes before where it started at the press.
        const double fraction = double(m_pressAt.x() - at.x()) / std::max(1, m_panels[0].width());
        const qint64 w = m_span.width();
        m_span.show(m_pressT0 + qint64(fraction * double(w)), m_pressT0 + qint64(fraction * double(w)) + w);
        changed();
    }
    // Comes after the pan, so the reading is looked up in the span as it now stands.
    point(at.x());
}

void RunPlot::mouseReleaseEvent(QMouseEvent *event)
{
    const QPoint at = event->position().toPoint();
    if (m_selecting) {
        m_selecting = false;
        m_band->hide();
        // A movement of 4 pixels or less is a click and leaves the span alone. Otherwise a
        // slightly shaky click would zoom into a sliver of time.
        if (std::abs(at.x() - m_pressAt.x()) > 4) {
            m_span.show(nsAt(std::min(at.x(), m_pressAt.x())), nsAt(std::max(at.x(), m_pressAt.x())));
            changed();
        }
    }
    if (m_panning) {
        m_panning = false;
        unsetCursor();
    }
}

// Qt sends this in place of the second press, so no new selection starts here, and the first click
// was too short a movement to zoom.
void RunPlot::mouseDoubleClickEvent(QMouseEvent *)
{
    m_span.whole();
    changed();
}

void RunPlot::keyPressEvent(QKeyEvent *event)
{
    switch (event->key()) {
    case Qt::Key_Left: m_span.pan(-0.1); break;
    case Qt::Key_Right: m_span.pan(0.1); break;
    // The equals key is the plus key without Shift on many keyboards.
    case Qt::Key_Plus: case Qt::Key_Equal: m_span.zoom(0.5); break;
    case Qt::Key_Minus: m_span.zoom(2.0); break;
    case Qt::Key_Home: case Qt::Key_Escape: m_span.whole(); break;
    // Leaves before changed(), so a key that is not used here causes no repaint and goes to the
    // base class.
    default: QWidget::keyPressEvent(event); return;
    }
    changed();
}

// Emits pointed() on each call, with false when there is no reading to show, so that the text of
// an earlier reading is cleared.
void RunPlot::point(int x)
{
    if (!m_run || m_run->isEmpty() || x < m_panels[0].left() || x > m_panels[0].right()) {
        emit pointed(false, {});
        return;
    }
    // The reading nearest the pointer, read back from its file.
    const qint64 ns = nsAt(x);
    // The time that 3 pixels cover, and at least 1 ns when zoomed in very far. A span of 1000 s
    // over 500 pixels gives 2 s a pixel and so 6 s.
    const qint64 tolerance = std::max<qint64>(m_span.width() / std::max(1, m_panels[0].width()) * 3, 1);
    bool found = false;
    ReplaySample best;
    for (int f = 0; f < int(m_run->files().size()); ++f) {
        const ReplayFile &file = m_run->files()[std::size_t(f)];
        // The files' first and last times rule out most of the reading: a file that does not come
        // within the tolerance is not opened for samples.
        if (file.records == 0 || file.lastNs < ns - tolerance || file.firstNs > ns + tolerance)
            continue;
        // The neighbours on both sides are read, since the nearest reading may lie before or after
        // the pointer. The search then goes on through the other files, with the best so far to
        // beat; a file that cannot be read is passed over.
        const qint64 o = m_run->ordinalAt(f, ns);
        std::vector<ReplaySample> near;
        if (!m_run->readSamples(f, std::max<qint64>(0, o - 1), o + 1, near))
            continue;
        for (const ReplaySample &s : near) {
            if (std::abs(s.ns - ns) <= tolerance && (!found || std::abs(s.ns - ns) < std::abs(best.ns - ns))) {
                best = s;
                found = true;
            }
        }
    }
    emit pointed(found, best);
}

// m_run starts as an empty run and is never null, so statistics, following and export can use it
// without a check before anything is opened.
RunViewWindow::RunViewWindow(QWidget *parent)
    : QWidget(parent, Qt::Window), m_run(std::make_unique<ReplayRun>()), m_chooseOpen(chooseOpenWithDialog),
      m_chooseSave(chooseSaveFile)
{
    setObjectName(QStringLiteral("RunViewWindow"));
    // This window does not count when Qt decides whether the last window has closed, so leaving it
    // open does not keep the program alive.
    setAttribute(Qt::WA_QuitOnClose, false);
    setWindowTitle(QStringLiteral("趋势图 — 记录"));
    build();
    resize(1000, 620);
    m_statsDue.setSingleShot(true);
    // Fires once control is back in the event loop. Starting it again before then only restarts
    // it, so several span changes in a row cost one computation.
    m_statsDue.setInterval(0);
    connect(&m_statsDue, &QTimer::timeout, this, &RunViewWindow::refreshStatistics);
    m_loadPoll.setInterval(100);
    connect(&m_loadPoll, &QTimer::timeout, this, &RunViewWindow::pollLoad);
    m_followTimer.setInterval(1000);
    connect(&m_followTimer, &QTimer::timeout, this, &RunViewWindow::followTick);
    m_plot->setRun(m_run.get());
    refreshStatistics();
}

// The worker writes into the Load that this window owns, so it has to be stopped and waited for
// before the members go.
RunViewWindow::~RunViewWindow()
{
    cancelLoad();
}

void RunViewWindow::build()
{
    auto *top = new QHBoxLayout;
    auto *openButton = new QPushButton(QStringLiteral("打开记录…"), this);
    auto *whole = new QPushButton(QStringLiteral("全程"), this);
    auto *csv = new QPushButton(QStringLiteral("导出CSV"), this);
    auto *png = new QPushButton(QStringLiteral("保存图片"), this);
    whole->setToolTip(QStringLiteral("滚轮缩放，拖出一段放大，右键或 Shift 拖动平移，双击回到全程"));
    top->addWidget(openButton);
    top->addWidget(whole);
    top->addWidget(csv);
    top->addWidget(png);
    top->addSpacing(12);
    top->addWidget(new QLabel(QStringLiteral("日期格式"), this));
    m_locale = new QComboBox(this);
    // The item's data, not its text, is what setLocaleName() receives. The empty name stands for
    // the automatic choice.
    m_locale->addItem(QStringLiteral("自动"), QString());
    // Each entry shows 7 March 2026 in that locale's short form. Both numbers could be a month,
    // and they differ, so the sample makes the order of day and month visible.
    for (const QString &name : dateLocaleNames())
        m_locale->addItem(QStringLiteral("%1（%2）").arg(QLocale(name).toString(QDate(2026, 3, 7), QLocale::ShortFormat), name), name);
    m_locale->setToolTip(QStringLiteral("日志的日期可有两种读法时（如 3/7），按此格式读"));
    top->addWidget(m_locale);
    m_follow = new QCheckBox(QStringLiteral("跟随文件增长"), this);
    m_follow->setChecked(true);
    top->addWidget(m_follow);
    top->addStretch();

    // savePictureTo() grabs this widget, so what is placed in it appears in the saved picture, and
    // the buttons and messages outside it do not. Its filled background gives the picture a
    // ground.
    m_area = new QWidget(this);
    m_area->setAutoFillBackground(true);
    m_plot = new RunPlot(m_area);
    auto *group = new QGroupBox(QStringLiteral("显示范围的统计"));
    auto *form = new QFormLayout(group);
    // Rows never wrap: a wrapping form takes its height from the width, as it was laid out
    // before its values came, and the column cut its last rows.
    form->setRowWrapPolicy(QFormLayout::DontWrapRows);
    m_stats = std::make_unique<StatsRows>(
        form,
        std::initializer_list<QString>{kSpanRow, kReadings, kDamagedRow, kXMean, kXSpread, kXMin, kXMax, kYMean, kYSpread, kYMin, kYMax},
        false);
    auto *events = new QGroupBox(QStringLiteral("监测事件"));
    auto *eventsLayout = new QVBoxLayout(events);
    m_eventsSource = new QLabel(events);
    // One line, cut in the middle where it is too long (the whole of it in its tip): a
    // word-wrapped label would have the column's layout take its height from the width and
    // cut the statistics above it.
    m_eventsSource->setWordWrap(false);
    // Plain text, so that characters such as "<" in a path or a message are shown and not read as
    // markup.
    m_eventsSource->setTextFormat(Qt::PlainText);
    m_events = new QListWidget(events);
    m_events->setToolTip(QStringLiteral("双击一个事件，显示它前后的 5 分钟"));
    eventsLayout->addWidget(m_eventsSource);
    eventsLayout->addWidget(m_events, 1);
    // The side keeps its width, the statistics their height (every row whole); the plot and
    // the events take the rest.
    group->setFixedWidth(330);
    // Its height from rows as long as they get (an extreme with its record and minute, whose
    // Chinese text stands taller than digits), so that a row is never cut when it fills later.
    for (const QString &caption : {kSpanRow, kReadings, kDamagedRow, kXMean, kXSpread, kXMin, kXMax, kYMean, kYSpread, kYMin, kYMax})
        m_stats->set(caption, QStringLiteral("-0.000°（记录 1，00:00）"));
    group->setMinimumHeight(group->sizeHint().height());
    // The filler may go only after the height has been taken from it; the minimum height stays.
    for (const QString &caption : {kSpanRow, kReadings, kDamagedRow, kXMean, kXSpread, kXMin, kXMax, kYMean, kYSpread, kYMin, kYMax})
        m_stats->set(caption, QString());
    events->setFixedWidth(330);
    // The events take what the statistics leave: their word-wrapped source line must not claim
    // a share of the column (the layout would cut the statistics for it).
    events->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Ignored);
    auto *side = new QWidget(m_area);
    auto *sideLayout = new QVBoxLayout(side);
    sideLayout->setContentsMargins(0, 0, 0, 0);
    sideLayout->addWidget(group);
    sideLayout->addWidget(events, 1);
    auto *plots = new QHBoxLayout(m_area);
    plots->setContentsMargins(4, 4, 4, 4);
    plots->addWidget(m_plot, 1);
    plots->addWidget(side);

    m_pointed = new QLabel(this);
    m_pointed->setTextFormat(Qt::PlainText);
    m_notes = new QLabel(this);
    m_notes->setWordWrap(true);
    m_notes->setTextFormat(Qt::PlainText);
    m_notes->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_message = new QLabel(this);
    m_message->setWordWrap(true);
    m_message->setTextFormat(Qt::PlainText);
    m_message->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_progress = new QProgressBar(this);
    // Thousandths and not the load's own counts, which may be larger than the bar's int range.
    m_progress->setRange(0, 1000);
    m_cancel = new QPushButton(QStringLiteral("取消"), this);
    auto *loadRow = new QHBoxLayout;
    loadRow->addWidget(m_progress, 1);
    loadRow->addWidget(m_cancel);
    m_progress->hide();
    m_cancel->hide();

    auto *layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(m_area, 1);
    layout->addWidget(m_pointed);
    layout->addWidget(m_notes);
    layout->addWidget(m_message);
    layout->addLayout(loadRow);

    connect(openButton, &QPushButton::clicked, this, &RunViewWindow::chooseFiles);
    auto *shortcut = new QShortcut(QKeySequence::Open, this);
    connect(shortcut, &QShortcut::activated, this, &RunViewWindow::chooseFiles);
    // span().whole() changes the span without emitting spanChanged(), so the repaint and the
    // statistics are started here.
    connect(whole, &QPushButton::clicked, this, [this] {
        m_plot->span().whole();
        m_plot->update();
        m_statsDue.start();
    });
    connect(csv, &QPushButton::clicked, this, &RunViewWindow::exportCsv);
    connect(png, &QPushButton::clicked, this, &RunViewWindow::savePicture);
    connect(m_cancel, &QPushButton::clicked, this, &RunViewWindow::cancelLoad);
    // activated comes only from the operator's choice and not from setCurrentIndex(), so
    // setLocaleName() can move the box without being called again.
    connect(m_locale, &QComboBox::activated, this, [this](int i) { setLocaleName(m_locale->itemData(i).toString()); });
    connect(m_follow, &QCheckBox::toggled, this, &RunViewWindow::setFollowing);
    connect(m_plot, &RunPlot::spanChanged, this, [this] { m_statsDue.start(); });
    connect(m_plot, &RunPlot::pointed, this, &RunViewWindow::showPointed);
    connect(m_events, &QListWidget::itemDoubleClicked, this, [this](QListWidgetItem *item) {
        // take() adds one row for each entry of m_eventList in the same order, so the row is the
        // index.
        const int i = m_events->row(item);
        if (i < 0 || i >= int(m_eventList.size()))
            return;
        const qint64 at = m_eventList[std::size_t(i)].monotonicNs;
        // 300 s in nanoseconds on each side, which puts the event in the middle of ten minutes.
        m_plot->setSpan(at - 300'000'000'000, at + 300'000'000'000);
    });
}

// The locale is used while a log is being read, so a new one takes effect only by reading the
// files again. The same name returns early and saves that. A name the box does not list still
// applies, and the box stays as it was.
void RunViewWindow::setLocaleName(const QString &name)
{
    if (name == m_localeName)
        return;
    m_localeName = name;
    const int i = m_locale->findData(name);
    if (i >= 0)
        m_locale->setCurrentIndex(i);
    if (!m_paths.isEmpty())
        open(m_paths);
}

// Also runs when the box itself is clicked; setting the state it already has emits nothing, so the
// two do not call each other endlessly. With no files open the timer stays off, and take() starts
// it later.
void RunViewWindow::setFollowing(bool on)
{
    m_follow->setChecked(on);
    if (on && !m_run->files().empty())
        m_followTimer.start();
    else
        m_followTimer.stop();
}

void RunViewWindow::chooseFiles()
{
    const QStringList paths = m_chooseOpen(this);
    if (!paths.isEmpty())
        open(paths);
}

// Returns before the files are read. The outcome comes through loaded().
void RunViewWindow::open(const QStringList &paths)
{
    startLoad(paths);
}

// Loads on the calling thread and blocks until done; its own result is the return value and not a
// loaded() signal. On failure the run on show and its paths stay, and only the message changes.
// *error is written only then.
bool RunViewWindow::openNow(const QStringList &paths, QString *error)
{
    cancelLoad();
    auto run = std::make_unique<ReplayRun>();
    ReplayRun::Options options;
    options.localeName = m_localeName;
    QString why;
    if (!run->load(paths, options, {}, &why)) {
        if (error)
            *error = why;
        setMessage(why, true);
        return false;
    }
    m_paths = paths;
    Judged judged = judge(*run, m_ranges, nullptr);
    take(std::move(run), std::move(judged));
    return true;
}

// Any earlier load is ended first, so there is at most one worker.
void RunViewWindow::startLoad(const QStringList &paths)
{
    cancelLoad();
    m_loader = std::make_unique<Load>();
    // The worker keeps this plain pointer because finishLoad() moves m_loader away. The Load
    // itself stays where it is until the thread has been waited for.
    Load *load = m_loader.get();
    load->run = std::make_unique<ReplayRun>();
    load->age.start();
    ReplayRun::Options options;
    options.localeName = m_localeName;
    // The old run must not grow, nor replace the loading message, in the meantime. take() or
    // finishLoad() starts the timer again.
    m_followTimer.stop();
    setMessage(QStringLiteral("正在读取 %1 …").arg(runTitle(paths)), false);
    // Paths, options and ranges are copied into the worker, so the window may change its own while
    // the load runs. Only the Load is shared.
    load->thread.reset(QThread::create([load, paths, options, ranges = m_ranges] {
        load->ok = load->run->load(
            paths, options,
            [load](qint64 done, qint64 total) {
                load->done = done;
                load->total = total;
                return !load->cancel.load();
            },
            &load->error, &load->cancelled);
        // The alarm rules go through the whole run, so they are applied here and not on the
        // window's thread. They heed the same cancel flag.
        if (load->ok)
            load->judged = judge(*load->run, ranges, &load->cancel);
    }));
    // Queued to the window's thread, because finishLoad() changes widgets and destroys the thread
    // object that sends the signal.
    connect(load->thread.get(), &QThread::finished, this, [this, paths] {
        m_paths = paths;
        finishLoad();
    }, Qt::QueuedConnection);
    load->thread->start();
    m_loadPoll.start();
}

void RunViewWindow::pollLoad()
{
    if (!m_loader)
        return;
    if (m_loader->age.elapsed() >= kProgressAfterMs) {
        // The total may still be 0 before the first progress report, hence the 1. With 3 of 4
        // million done the bar stands at 750.
        const qint64 total = std::max<qint64>(1, m_loader->total);
        m_progress->setValue(int(std::min<qint64>(1000, m_loader->done * 1000 / total)));
        m_progress->show();
        m_cancel->show();
    }
}

// isHidden() tells whether the bar itself was hidden, so the answer is right even when the window
// is not on the screen.
bool RunViewWindow::progressShown() const
{
    return !m_progress->isHidden();
}

// Blocks until the worker has noticed the flag, which load() learns from its progress callback.
// Without a load it does nothing, so callers need not ask first.
void RunViewWindow::cancelLoad()
{
    if (!m_loader)
        return;
    m_loader->cancel = true;
    m_loader->thread->wait();
    finishLoad();
}

void RunViewWindow::finishLoad()
{
    if (!m_loader)
        return;
    // Taking the Load out first makes a second call return at once, since both cancelLoad() and
    // the thread's end lead here. It also leaves m_loader free for a slot of loaded() that opens
    // other files.
    std::unique_ptr<Load> load = std::move(m_loader);
    // finished() is sent shortly before the thread has really ended, and destroying a QThread that
    // still runs aborts the program.
    load->thread->wait();
    m_loadPoll.stop();
    m_progress->hide();
    m_cancel->hide();
    if (!load->ok) {
        // A cancelled load is the operator's wish, so its message is not in the failure colour.
        setMessage(load->cancelled ? QStringLiteral("读取已取消") : load->error, !load->cancelled);
        // The earlier run is still on show, so the following that startLoad() stopped goes on.
        if (!m_run->files().empty() && m_follow->isChecked())
            m_followTimer.start();
        emit loaded(false, load->cancelled ? QStringLiteral("读取已取消") : load->error);
        return;
    }
    take(std::move(load->run), std::move(load->judged));
    emit loaded(true, {});
}

// Called from the worker as well as from the window's thread, so it must not touch widgets or the
// window's members. Where the rules cannot be applied it returns no events, and the source text
// tells why.
RunViewWindow::Judged RunViewWindow::judge(const ReplayRun &run, const monitor::SensorRanges &ranges, const std::atomic<bool> *cancel)
{
    Judged out;
    const monitor::MonitorFile file(monitor::MonitorFile::defaultPath(), [](const QString &line) { return lineName(line); }, ranges);
    if (!QFileInfo::exists(file.path())) {
        out.source = QStringLiteral("没有监测设置（%1）").arg(QDir::toNativeSeparators(file.path()));
        return out;
    }
    const monitor::MonitorFile::Loaded loaded = file.load();
    if (!loaded.error.isEmpty()) {
        out.source = QStringLiteral("监测设置有误：%1").arg(loaded.error);
        return out;
    }
    const std::optional<monitor::SensorKey> sensor = replaySensor(run, loaded.settings);
    if (!sensor) {
        out.source = QStringLiteral("监测设置里没有能确定是这个记录的传感器");
        return out;
    }
    const monitor::SensorConfig config = loaded.settings.configFor(*sensor);
    QString error;
    // A sensor without an entry of its own gets an empty history.
    const auto settings = loaded.settings.sensors.find(*sensor);
    const std::vector<monitor::HistoryEntry> history =
        settings == loaded.settings.sensors.end() ? std::vector<monitor::HistoryEntry>{} : settings->second.history;
    out.events = applyAlarms(run, *sensor, config, history, &error, cancel);
    // Problems in single settings do not stop the evaluation. They are added to the text, after
    // the error from applyAlarms() if there was one.
    out.source = QStringLiteral("按 %1 的参考值和报警规则（monitor.ini）：%2 个事件")
                     .arg(sensor->text())
                     .arg(out.events.size())
        + (error.isEmpty() ? QString() : QStringLiteral("；") + error)
        + (loaded.problems.empty() ? QString() : QStringLiteral("；监测设置有误（所说的未用）：") + loaded.messages().join(QStringLiteral("；")));
    return out;
}

QStringList RunViewWindow::events() const
{
    QStringList out;
    for (int i = 0; i < m_events->count(); ++i)
        out << m_events->item(i)->text();
    return out;
}

QString RunViewWindow::eventsSource() const
{
    // The label may be shortened, so the full text is taken from the tip, whose second line is the
    // settings file's path.
    return m_eventsSource->toolTip().section(u'\n', 0, 0);
}

// m_paths must be set before, since the title and the message are made from it. Replacing m_run
// destroys the old run while the plot still points to it, so nothing may paint before setRun()
// below; this holds as long as no step in between runs the event loop.
void RunViewWindow::take(std::unique_ptr<ReplayRun> run, Judged judged)
{
    m_run = std::move(run);
    m_eventList = std::move(judged.events);
    // Shortened to fit inside the 330 pixels of the events column.
    m_eventsSource->setText(m_eventsSource->fontMetrics().elidedText(judged.source, Qt::ElideMiddle, 306));
    m_eventsSource->setToolTip(judged.source + u'\n' + QDir::toNativeSeparators(monitor::MonitorFile::defaultPath()));
    m_events->clear();
    std::vector<std::pair<qint64, QColor>> marks;
    for (const monitor::AlarmEvent &e : m_eventList) {
        m_events->addItem(eventText(e));
        // The list shows every event, but the plot marks only the raising of an alarm or a
        // warning.
        if (e.kind == monitor::EventKind::Raised)
            marks.emplace_back(e.monotonicNs, e.level == monitor::State::Alarm ? QColor(220, 0, 0) : QColor(230, 140, 0));
    }
    m_plot->setMarks(std::move(marks));
    m_plot->setRun(m_run.get());
    // A new run starts with its own full span; the zoom of the earlier one does not carry over.
    m_plot->span().setRun(m_run->firstNs(), m_run->lastNs());
    setWindowTitle(QStringLiteral("趋势图 — ") + runTitle(m_paths));
    setMessage(QStringLiteral("%1：%2 条读数").arg(runTitle(m_paths)).arg(m_run->records()), false);
    m_notes->setText(notes());
    m_notes->setVisible(!notes().isEmpty());
    if (m_follow->isChecked())
        m_followTimer.start();
    // Called directly and not through the timer, so the rows are right when loaded() is emitted.
    refreshStatistics();
    m_plot->update();
}

void RunViewWindow::followTick()
{
    // The run on show is about to be replaced, so it is left alone.
    if (m_loader)
        return;
    QString error;
    // Has to be read before follow(), which may fill the run.
    const bool wasEmpty = m_run->isEmpty();
    // False with an empty error means that nothing new has come; the message and the picture then
    // stay untouched.
    if (!m_run->follow(&error)) {
        if (!error.isEmpty())
            setMessage(error, true);
        return;
    }
    // An empty run had no span worth keeping, so one is set from scratch. Otherwise the span is
    // only told the new ends.
    if (wasEmpty)
        m_plot->span().setRun(m_run->firstNs(), m_run->lastNs());
    else
        m_plot->span().extendRun(m_run->firstNs(), m_run->lastNs());
    // The files the run is read from now (a working log renamed to its archive goes on there),
    // and the count so far.
    QStringList paths;
    for (const ReplayFile &f : m_run->files())
        paths << f.path;
    m_paths = paths;
    setWindowTitle(QStringLiteral("趋势图 — ") + runTitle(m_paths));
    setMessage(QStringLiteral("%1：%2 条读数（跟随文件增长）").arg(runTitle(m_paths)).arg(m_run->records()), false);
    m_notes->setText(notes());
    m_notes->setVisible(!notes().isEmpty());
    m_statsDue.start();
    m_plot->update();
}

QString RunViewWindow::notes() const
{
    QStringList out = m_run->notes();
    // The times become double before the subtraction, because two times far apart could overflow a
    // 64-bit count of nanoseconds, which holds about 292 years. The difference is divided by days
    // of 86400e9 ns and years of 365.25 days.
    if (m_plot->span().bounded())
        out << QStringLiteral("读数的时间跨越 %1 年；图只画最后 100 年（%2 起）")
                   .arg(std::lround((double(m_run->lastNs()) - double(m_run->firstNs())) / 365.25 / 86'400e9))
                   .arg(wallText(m_plot->span().first() / 1'000'000, zoneOf(m_run.get()), QStringLiteral("yyyy-MM-dd")));
    return out.join(u'\n');
}

void RunViewWindow::refreshStatistics()
{
    const ViewSpan &span = m_plot->span();
    const ReplayRun::Stats st = m_run->summarize(span.t0(), span.t1());
    auto set = [this](const QString &caption, const QString &text) { m_stats->set(caption, text); };
    const QTimeZone zone = zoneOf(m_run.get());
    set(kSpanRow, m_run->isEmpty() ? QString()
                                   : QStringLiteral("%1 起 %2").arg(wallText(span.t0() / 1'000'000, zone, QStringLiteral("MM-dd HH:mm:ss")),
                                                                   durationText(span.width())));
    set(kReadings, QString::number(st.readings));
    set(kDamagedRow, QString::number(st.damaged));
    // Without a sound reading the means and extremes stay blank, as a 0 would look like a
    // measurement. The two counts are shown in any case.
    const bool any = st.sound > 0;
    // From millidegrees to degrees, so 1250 becomes 1.25. The means and spreads ask for one
    // decimal more than the extremes.
    auto deg = [&](double milli, int decimals = 3) { return any ? degreesText(milli / 1000.0, decimals) + u'°' : QString(); };
    auto extreme = [&](const ReplayRun::Extreme &e) {
        return any ? QStringLiteral("%1（%2）").arg(deg(e.value), whenText(e.at, zone)) : QString();
    };
    set(kXMean, deg(st.xMean, 4));
    set(kXSpread, deg(st.xSpread, 4));
    set(kXMin, extreme(st.xMin));
    set(kXMax, extreme(st.xMax));
    set(kYMean, deg(st.yMean, 4));
    set(kYSpread, deg(st.ySpread, 4));
    set(kYMin, extreme(st.yMin));
    set(kYMax, extreme(st.yMax));
}

QString RunViewWindow::statistic(const QString &caption) const
{
    return m_stats->value(caption);
}

void RunViewWindow::showPointed(bool valid, const ReplaySample &sample)
{
    m_pointed->setText(valid ? sampleText(sample, zoneOf(m_run.get())) : QString());
}

QString RunViewWindow::pointedText() const
{
    return m_pointed->text();
}

void RunViewWindow::setMessage(const QString &text, bool failure)
{
    m_message->setText(text);
    QPalette pal = m_message->palette();
    // The normal colour is taken from the window's palette and not from the label's, which may
    // still hold the red of an earlier failure.
    pal.setColor(QPalette::WindowText, failure ? TrendColours::damaged() : palette().color(QPalette::WindowText));
    m_message->setPalette(pal);
}

QString RunViewWindow::message() const
{
    return m_message->text();
}

void RunViewWindow::exportCsv()
{
    // Only the last suffix is dropped, so "a.b.txt" suggests "a.b 范围.csv". An empty path from the
    // chooser means cancelled.
    const QString stem = m_paths.isEmpty() ? QStringLiteral("记录") : QFileInfo(m_paths.front()).completeBaseName();
    const QString path = m_chooseSave(this, QStringLiteral("导出显示范围的读数"),
                                      pathIn(userFilesFolder(), stem + QStringLiteral(" 范围.csv")),
                                      QStringLiteral("CSV (*.csv)"), QStringLiteral("csv"));
    if (!path.isEmpty())
        exportCsvTo(path);
}

void RunViewWindow::savePicture()
{
    const QString stem = m_paths.isEmpty() ? QStringLiteral("记录") : QFileInfo(m_paths.front()).completeBaseName();
    const QString path = m_chooseSave(this, QStringLiteral("保存图片"), pathIn(userFilesFolder(), stem + QStringLiteral(".png")),
                                      QStringLiteral("PNG (*.png)"), QStringLiteral("png"));
    if (!path.isEmpty())
        savePictureTo(path);
}

bool RunViewWindow::exportCsvTo(const QString &path, QString *error)
{
    QString why;
    const ViewSpan &span = m_plot->span();
    // Writes the readings of the span on show, not the columns that the plot reduced them to.
    const bool ok = m_run->writeCsv(path, span.t0(), span.t1(), &why);
    setMessage(ok ? QStringLiteral("已导出 %1").arg(QDir::toNativeSeparators(path))
                  : QStringLiteral("导出失败：%1（%2）").arg(QDir::toNativeSeparators(path), why),
               !ok);
    // Unlike openNow(), this sets *error after a success too, so callers should go by the return
    // value.
    if (error)
        *error = why;
    return ok;
}

bool RunViewWindow::savePictureTo(const QString &path, QString *error)
{
    // The picture has the size and the content of the area as it is laid out now, with the
    // statistics and events beside the curves.
    const QImage image = m_area->grab().toImage();
    // The format is fixed, so the file is a PNG whatever suffix the path has.
    QImageWriter writer(path, "png");
    const bool ok = writer.write(image);
    setMessage(ok ? QStringLiteral("已保存 %1").arg(QDir::toNativeSeparators(path))
                  : QStringLiteral("保存失败：%1（%2）").arg(QDir::toNativeSeparators(path), writer.errorString()),
               !ok);
    if (error)
        *error = writer.errorString();
    return ok;
}

} // namespace tilt
