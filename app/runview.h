#pragma once

#include "replay/replayalarms.h"
#include "replay/replayrun.h"
#include "replay/viewspan.h"

#include <QElapsedTimer>
#include <QTimer>
#include <QWidget>

#include <atomic>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

class QCheckBox;
class QComboBox;
class QLabel;
class QListWidget;
class QProgressBar;
class QPushButton;
class QRubberBand;
class QThread;

namespace tilt {

class StatsRows;

// X and Y of a kept run against time, one panel each, over the span a ViewSpan holds. A paint
// asks the run for one column per pixel, so its cost follows the width, never the readings.
// Wheel: zoom about the pointer; a dragged span: zoom to it; a drag with the right or middle
// button (or Shift): pan; double click, Home or Escape: the whole run; arrows and +/- as well.
class RunPlot : public QWidget {
    Q_OBJECT
public:
    explicit RunPlot(QWidget *parent = nullptr);

    // The run drawn (owned by the window); nullptr draws nothing.
    void setRun(const ReplayRun *run) { m_run = run; update(); }
    ViewSpan &span() { return m_span; }
    const ViewSpan &span() const { return m_span; }
    void setSpan(qint64 t0, qint64 t1);

    QRect panelRect(int axis) const { return m_panels[axis & 1]; }
    int xAt(qint64 ns) const;
    qint64 nsAt(int x) const;
    // Instants marked across both panels (the alarm events), in their colours.
    void setMarks(std::vector<std::pair<qint64, QColor>> marks) { m_marks = std::move(marks); update(); }
    // The header: the span shown, in the run's one zone, named.
    QString caption() const;
    // Time of the last paint, for the benchmarks.
    qint64 lastPaintNs() const { return m_paintNs; }

    QSize sizeHint() const override { return {720, 460}; }
    QSize minimumSizeHint() const override { return {360, 240}; }

signals:
    void spanChanged();
    // The reading nearest the pointer; `valid` false when there is none.
    void pointed(bool valid, const ReplaySample &sample);

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    void layoutPanels();
    void changed();
    void point(int x);

    const ReplayRun *m_run = nullptr;
    ViewSpan m_span;
    QRect m_panels[2];
    double m_lo[2] = {0, 0}, m_hi[2] = {1, 1}; // degrees
    QRubberBand *m_band = nullptr;
    QPoint m_pressAt;
    qint64 m_pressT0 = 0;
    bool m_panning = false;
    bool m_selecting = false;
    qint64 m_paintNs = 0;
    std::vector<std::pair<qint64, QColor>> m_marks;
};

// The trend window on kept files: the plot of the run, the statistics of the span shown, the
// span's export, the notes of the load (lines skipped, doubtful dates). Files load on a thread
// of their own, with a progress bar that can cancel when a load takes longer than half a
// second; a file that grows is followed.
class RunViewWindow : public QWidget {
    Q_OBJECT
public:
    using OpenChooser = std::function<QStringList(QWidget *parent)>;
    using SaveChooser = std::function<QString(QWidget *parent, const QString &title, const QString &suggested,
                                              const QString &filter, const QString &suffix)>;

    explicit RunViewWindow(QWidget *parent = nullptr);
    ~RunViewWindow() override;

    // Loads the files in the background; `loaded` tells how it went.
    void open(const QStringList &paths);
    // Loads them before returning. False with `error` ("<file>: why").
    bool openNow(const QStringList &paths, QString *error);
    bool isLoading() const { return bool(m_loader); }
    void cancelLoad();

    // The locale the logs' dates are read by; empty: the system's, then the common ones.
    void setLocaleName(const QString &name);
    void setFollowing(bool on);
    // What each sensor reports, against which the monitoring file's references and levels are
    // judged; without it every sensor is this sensor's kind. Taken by the next load.
    void setSensorRanges(monitor::SensorRanges ranges) { m_ranges = std::move(ranges); }

    void setOpenChooser(OpenChooser chooser) { m_chooseOpen = std::move(chooser); }
    void setSaveChooser(SaveChooser chooser) { m_chooseSave = std::move(chooser); }

    // The span shown, through the dialogs or to the path given.
    void chooseFiles();
    void exportCsv();
    void savePicture();
    bool exportCsvTo(const QString &path, QString *error = nullptr);
    bool savePictureTo(const QString &path, QString *error = nullptr);

    const ReplayRun *run() const { return m_run.get(); }
    RunPlot *plot() const { return m_plot; }
    QWidget *plotArea() const { return m_area; }
    QString statistic(const QString &caption) const;
    QString notes() const;
    QString message() const;
    QString pointedText() const;
    // The alarm events of the monitoring settings applied to the run, one line each.
    QStringList events() const;
    QString eventsSource() const;
    QProgressBar *progressBar() const { return m_progress; }
    bool progressShown() const;
    void refreshStatistics();

signals:
    // A load ended: `ok` false with the reason (a cancelled load too).
    void loaded(bool ok, const QString &error);

private:
    void build();
    void startLoad(const QStringList &paths);
    void pollLoad();
    void finishLoad();
    struct Judged {
        std::vector<monitor::AlarmEvent> events;
        QString source; // what judged them, or why nothing did
    };
    // The monitoring settings' rules over the run (on the caller's thread).
    static Judged judge(const ReplayRun &run, const monitor::SensorRanges &ranges, const std::atomic<bool> *cancel);
    void take(std::unique_ptr<ReplayRun> run, Judged judged);
    void followTick();
    void setMessage(const QString &text, bool failure);
    void showPointed(bool valid, const ReplaySample &sample);

    std::unique_ptr<ReplayRun> m_run;
    QStringList m_paths;
    QString m_localeName;
    monitor::SensorRanges m_ranges;

    RunPlot *m_plot = nullptr;
    QWidget *m_area = nullptr;
    QComboBox *m_locale = nullptr;
    QCheckBox *m_follow = nullptr;
    QLabel *m_pointed = nullptr;
    QLabel *m_eventsSource = nullptr;
    QListWidget *m_events = nullptr;
    std::vector<monitor::AlarmEvent> m_eventList;
    QLabel *m_notes = nullptr;
    QLabel *m_message = nullptr;
    QProgressBar *m_progress = nullptr;
    QPushButton *m_cancel = nullptr;
    std::unique_ptr<StatsRows> m_stats;
    QTimer m_statsDue;
    QTimer m_followTimer;
    OpenChooser m_chooseOpen;
    SaveChooser m_chooseSave;

    // A load in progress.
    struct Load {
        std::unique_ptr<QThread> thread;
        std::unique_ptr<ReplayRun> run;
        Judged judged;
        std::atomic<qint64> done{0};
        std::atomic<qint64> total{0};
        std::atomic<bool> cancel{false};
        bool ok = false;
        bool cancelled = false;
        QString error;
        QElapsedTimer age;
    };
    std::unique_ptr<Load> m_loader;
    QTimer m_loadPoll;
};

// Event marks as drawn: those closer than a few pixels are one, with their count. `marks` are in
// time order.
struct MarkGroup {
    int x = 0;
    int count = 0;
    QColor colour;
};
std::vector<MarkGroup> markGroups(const std::vector<std::pair<qint64, QColor>> &marks, qint64 t0, qint64 t1,
                                  const std::function<int(qint64)> &xAt);

// The file names a run is titled by: the first, and how many more.
QString runTitle(const QStringList &paths);

} // namespace tilt
