// tilt-plotprobe: what a redraw of the angle plot costs, drawn by the trend window's own
// QPainter widget and by Qt Charts fed the same decimated columns. Both draw the last minute at
// the line's ceiling (44 readings/s, 2,640 in view, 4 new before each redraw) into an image of
// the same size on the offscreen platform.
// Built only where Qt Charts is installed; the window itself does not use it (bench/README.md).
#include "app/trendplots.h"
#include "readings/runreadings.h"

#include <QApplication>
#include <QChart>
#include <QChartView>
#include <QElapsedTimer>
#include <QLineSeries>
#include <QValueAxis>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <vector>

namespace {

constexpr qint64 kRate = 44;
constexpr qint64 kStepNs = 1'000'000'000 / kRate;

tilt::Reading reading(qint64 i)
{
    tilt::Reading r;
    r.recordNo = i + 1;
    r.monotonicNs = i * kStepNs;
    r.time = QDateTime::fromMSecsSinceEpoch(1'700'000'000'000 + i * 1000 / kRate);
    r.xMicroDeg = std::int32_t(3000 * std::sin(double(i) / 140.0) + (i * 7919) % 9) * 1000;
    r.yMicroDeg = std::int32_t(2000 * std::cos(double(i) / 190.0) + (i * 104729) % 7) * 1000;
    r.checksumOk = i % 97 != 0;
    return r;
}

double medianUs(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int frames = argc > 1 ? std::max(10, std::atoi(argv[1])) : 300;
    const bool ownOnly = argc > 2 && std::string_view(argv[2]) == "own";
    const QSize size(720, 460);

    tilt::RunReadings readings;
    qint64 next = 0;
    for (; next < (ownOnly ? 120 : 2 * 3600) * kRate; ++next) // two hours before the measurement
        readings.add(reading(next));

    // The trend window's own widget.
    tilt::TimePlot own(readings);
    own.resize(size);
    own.setClock([&next] { return (next - 1) * kStepNs; });
    QImage image(size, QImage::Format_RGB32);
    std::vector<double> ownUs;
    for (int f = 0; f < frames; ++f) {
        for (int k = 0; k < 4; ++k)
            readings.add(reading(next++));
        QElapsedTimer t;
        t.start();
        own.render(&image);
        ownUs.push_back(double(t.nsecsElapsed()) / 1000.0);
    }

    if (ownOnly) {
        std::printf("own %.0f\n", medianUs(ownUs));
        return 0;
    }
    // Qt Charts: two charts (X above Y) fed each column's minimum and maximum.
    QWidget charts;
    auto *layout = new QVBoxLayout(&charts);
    layout->setContentsMargins(0, 0, 0, 0);
    QLineSeries *series[2];
    QValueAxis *axes[2][2];
    for (int a = 0; a < 2; ++a) {
        auto *chart = new QChart;
        chart->legend()->hide();
        series[a] = new QLineSeries;
        series[a]->setUseOpenGL(false);
        chart->addSeries(series[a]);
        axes[a][0] = new QValueAxis;
        axes[a][1] = new QValueAxis;
        chart->addAxis(axes[a][0], Qt::AlignBottom);
        chart->addAxis(axes[a][1], Qt::AlignLeft);
        series[a]->attachAxis(axes[a][0]);
        series[a]->attachAxis(axes[a][1]);
        auto *view = new QChartView(chart);
        layout->addWidget(view);
    }
    charts.resize(size);
    charts.show();
    std::vector<double> chartUs;
    const int columns = 650;
    for (int f = 0; f < frames; ++f) {
        for (int k = 0; k < 4; ++k)
            readings.add(reading(next++));
        QElapsedTimer t;
        t.start();
        const qint64 t1 = (next - 1) * kStepNs, t0 = t1 - 60'000'000'000;
        const std::vector<tilt::PlotColumn> cols = tilt::decimate(readings.store(), t0, t1, columns);
        QList<QPointF> points[2];
        double lo[2] = {1e9, 1e9}, hi[2] = {-1e9, -1e9};
        for (int i = 0; i < columns; ++i) {
            const tilt::PlotColumn &c = cols[std::size_t(i)];
            if (c.sound == 0)
                continue;
            const double mins[2] = {c.xMin / 1000.0, c.yMin / 1000.0}, maxs[2] = {c.xMax / 1000.0, c.yMax / 1000.0};
            for (int a = 0; a < 2; ++a) {
                points[a] << QPointF(i, mins[a]) << QPointF(i, maxs[a]);
                lo[a] = std::min(lo[a], mins[a]);
                hi[a] = std::max(hi[a], maxs[a]);
            }
        }
        for (int a = 0; a < 2; ++a) {
            series[a]->replace(points[a]);
            axes[a][0]->setRange(0, columns);
            axes[a][1]->setRange(lo[a], hi[a]);
        }
        charts.render(&image);
        chartUs.push_back(double(t.nsecsElapsed()) / 1000.0);
    }

    const double ownMedian = medianUs(ownUs), chartMedian = medianUs(chartUs);
    std::printf("| drawing | redraw, median µs | at 5 redraws/s, %% of a core | at 30 redraws/s |\n");
    std::printf("|---|---|---|---|\n");
    std::printf("| own QPainter widget | %.0f | %.2f | %.2f |\n", ownMedian, ownMedian * 5 / 1e4, ownMedian * 30 / 1e4);
    std::printf("| Qt Charts, decimated | %.0f | %.2f | %.2f |\n", chartMedian, chartMedian * 5 / 1e4,
                chartMedian * 30 / 1e4);
    return 0;
}
