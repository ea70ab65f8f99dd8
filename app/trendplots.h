#pragma once

#include "readings/runreadings.h"

#include <QElapsedTimer>
#include <QWidget>

#include <functional>

namespace tilt {

// The spans the angle plot offers.
enum class TrendSpan { OneMinute, TenMinutes, OneHour, WholeRun };

// The colours of the trend window's drawing.
struct TrendColours {
    static QColor x() { return QColor(0, 84, 190); }
    static QColor y() { return QColor(0, 135, 60); }
    static QColor damaged() { return QColor(220, 0, 0); }
};

// X and Y against time, one panel each, over the chosen span. A paint draws pixel columns, each
// the extremes of its readings from the store's decimation, so its cost follows the width and
// never the number of readings shown. Damaged readings are red crosses, apart from the curve,
// the scale and the statistics.
class TimePlot : public QWidget {
public:
    explicit TimePlot(const RunReadings &readings, QWidget *parent = nullptr);

    void setSpan(TrendSpan span);
    TrendSpan span() const { return m_span; }
    // A frozen plot keeps drawing the span it showed when it froze.
    void setFrozen(bool frozen);
    bool isFrozen() const { return m_frozen; }
    // The steady clock's "now" (a fixed one in tests).
    void setClock(std::function<qint64()> nowNs) { m_now = std::move(nowNs); }

    // The time one pixel column stands for, which paces the redraws.
    qint64 columnNs() const;

    // Where the last paint put things, in widget coordinates.
    QRect panelRect(int axis) const { return m_panels[axis & 1]; }
    int xAt(qint64 monoNs) const;
    int yAt(int axis, double degrees) const;
    // A panel's header (before eliding) and where its shown text lies; the upper panel's warning
    // of damaged frames, empty when there is none.
    QString header(int axis) const { return m_head[axis & 1]; }
    QRect headerRect(int axis) const { return m_headRect[axis & 1]; }
    QRect warningRect() const { return m_warnRect; }

    QSize sizeHint() const override { return {720, 460}; }
    QSize minimumSizeHint() const override { return {360, 240}; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void layoutPanels();
    void viewSpan(qint64 &t0, qint64 &t1) const;

    const RunReadings &m_readings;
    TrendSpan m_span = TrendSpan::OneMinute;
    bool m_frozen = false;
    qint64 m_frozenNow = 0;
    qint64 m_frozenEnd = 0;
    TrendSample m_frozenAnchor;
    std::function<qint64()> m_now;
    QRect m_panels[2];
    qint64 m_t0 = 0, m_t1 = 1;
    double m_lo[2] = {0, 0}, m_hi[2] = {1, 1}; // degrees
    // The headers and the warning of damaged frames as the last paint wrote them.
    QString m_head[2];
    QRect m_headRect[2];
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
};

// Angles in degrees with the locale's decimal separator.
QString degreesText(double degrees, int decimals = 3);

} // namespace tilt
