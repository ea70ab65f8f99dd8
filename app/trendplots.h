#pragma once

#include "monitor/tiltmath.h"
#include "readings/runreadings.h"

#include <QElapsedTimer>
#include <QWidget>

class QFormLayout;
class QLabel;

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <optional>
#include <utility>
#include <vector>

namespace tilt {

// The spans the angle plot offers.
enum class TrendSpan { OneMinute, TenMinutes, OneHour, WholeRun };

// What the angle plot shows: X and Y as measured, or ΔX, ΔY and the resultant tilt.
enum class TrendView { Measured, Change };

// What the change is taken against: the reference of the sensor talked to (none: the angles as
// measured, as the alarm rules judge them then) and the rule of its resultant.
struct ChangeBasis {
    std::optional<monitor::ReferenceAngles> reference;
    monitor::Resultant resultant = monitor::Resultant::Sine;
};

// The colours of the trend window's drawing.
struct TrendColours {
    static QColor x() { return QColor(0, 84, 190); }
    static QColor y() { return QColor(0, 135, 60); }
    static QColor tilt() { return QColor(130, 40, 160); }
    static QColor damaged() { return QColor(220, 0, 0); }
};

// X and Y against time, one panel each, over the chosen span; or ΔX, ΔY and the resultant tilt,
// in three. A paint draws pixel columns, each the extremes of its readings from the store's
// decimation, so its cost follows the width and never the number of readings shown. Damaged
// readings are red crosses, apart from the curve, the scale and the statistics.
class TimePlot : public QWidget {
public:
    static constexpr int kMaxPanels = 3;

    explicit TimePlot(const RunReadings &readings, QWidget *parent = nullptr);

    void setSpan(TrendSpan span);
    TrendSpan span() const { return m_span; }
    void setView(TrendView view);
    TrendView view() const { return m_view; }
    // Asked at every paint in the change view; without it, no reference and the sine rule.
    void setChangeBasis(std::function<ChangeBasis()> basis) { m_basis = std::move(basis); }
    ChangeBasis changeBasis() const { return m_basis ? m_basis() : ChangeBasis{}; }
    // A frozen plot keeps drawing the span it showed when it froze.
    void setFrozen(bool frozen);
    bool isFrozen() const { return m_frozen; }
    // The steady clock's "now" (a fixed one in tests).
    void setClock(std::function<qint64()> nowNs) { m_now = std::move(nowNs); }

    // The time one pixel column stands for, which paces the redraws.
    qint64 columnNs() const;

    // Where the last paint put things, in widget coordinates; panel 0 is X (or ΔX), 1 Y (ΔY),
    // 2 the resultant tilt, in the change view only.
    int panelCount() const { return m_view == TrendView::Change ? 3 : 2; }
    QRect panelRect(int panel) const { return m_panels[index(panel)]; }
    int xAt(qint64 monoNs) const;
    int yAt(int panel, double degrees) const;
    // The value range a panel's scale covered at the last paint, in degrees.
    std::pair<double, double> shownRange(int panel) const { return {m_lo[index(panel)], m_hi[index(panel)]}; }
    // A panel's header (before eliding) and where its shown text lies; the upper panel's warning
    // of damaged frames, empty when there is none.
    QString header(int panel) const { return m_head[index(panel)]; }
    QRect headerRect(int panel) const { return m_headRect[index(panel)]; }
    QRect warningRect() const { return m_warnRect; }

    QSize sizeHint() const override { return {720, 460}; }
    QSize minimumSizeHint() const override { return {360, 240}; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    static int index(int panel) { return std::clamp(panel, 0, kMaxPanels - 1); }
    void layoutPanels();
    void viewSpan(qint64 &t0, qint64 &t1) const;

    const RunReadings &m_readings;
    TrendSpan m_span = TrendSpan::OneMinute;
    TrendView m_view = TrendView::Measured;
    std::function<ChangeBasis()> m_basis;
    bool m_frozen = false;
    qint64 m_frozenNow = 0;
    qint64 m_frozenEnd = 0;
    TrendSample m_frozenAnchor;
    std::function<qint64()> m_now;
    QRect m_panels[kMaxPanels];
    qint64 m_t0 = 0, m_t1 = 1;
    double m_lo[kMaxPanels] = {0, 0, 0}, m_hi[kMaxPanels] = {1, 1, 1}; // degrees
    // The headers and the warning of damaged frames as the last paint wrote them.
    QString m_head[kMaxPanels];
    QRect m_headRect[kMaxPanels];
    QRect m_warnRect;
    qint64 m_damagedInView = 0;
};

// X against Y: the latest reading as a dot, a fading trail of the readings before it,
// cross-hairs at zero, on a fixed scale or one that follows the readings.
class LevelView : public QWidget {
public:
    static constexpr int kTrail = 48;

    explicit LevelView(const RunReadings &readings, QWidget *parent = nullptr);

    // Half the width of the view in degrees; 0 follows the readings.
    void setScale(double degrees);
    double scale() const { return m_scale; }
    // The half width of the last paint.
    double shownScale() const { return m_shown; }
    void setFrozen(bool frozen);

    QPoint pointAt(double xDegrees, double yDegrees) const;
    // The plot whose view it follows: in the change view, ΔX against ΔY about the reference.
    void follow(const TimePlot *plot) { m_plot = plot; }

    QSize sizeHint() const override { return {260, 260}; }
    QSize minimumSizeHint() const override { return {160, 160}; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int w) const override { return w; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QRect square() const;

    const RunReadings &m_readings;
    double m_scale = 2.0;
    double m_shown = 2.0;
    bool m_frozen = false;
    qint64 m_frozenEnd = 0; // run index after the last reading shown while frozen
    const TimePlot *m_plot = nullptr;
};

// Angles in degrees with the locale's decimal separator.
QString degreesText(double degrees, int decimals = 3);

// What the live trend window and the window of kept files share.

// The room around the panels of a plot against time: the value labels on the left, a panel's
// header above it, the time labels below the lowest, and the gap between two panels.
struct PlotMargins {
    static constexpr int kLeft = 62;
    static constexpr int kRight = 12;
    static constexpr int kHeader = 22;
    static constexpr int kBottom = 22;
    static constexpr int kGap = 8;
};

// `count` panels stacked in a widget of `size` within the margins, sharing its height (the
// lowest takes what the division leaves), each at least `minHeight` tall.
void stackPanels(QSize size, int count, QRect *panels, int minHeight = 1);

// A statistics panel's rows, a caption and its value each, in a form; a value is found by its
// caption. The captions given are the one table of the rows.
class StatsRows {
public:
    StatsRows(QFormLayout *form, std::initializer_list<QString> captions, bool wrap);

    // Changes the value's text only when it differs: an unchanged label is not laid out again.
    void set(const QString &caption, const QString &text);
    QString value(const QString &caption) const;
    QLabel *label(const QString &caption) const;

private:
    std::vector<std::pair<QString, QLabel *>> m_rows;
};

// The standard save dialog, which asks before it replaces a file (the default suffix included):
// the chosen path, empty when cancelled.
QString chooseSaveFile(QWidget *parent, const QString &title, const QString &suggested, const QString &filter,
                       const QString &suffix);

} // namespace tilt
