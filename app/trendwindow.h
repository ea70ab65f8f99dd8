#pragma once

#include "app/trendplots.h"
#include "readings/runreadings.h"

#include <QElapsedTimer>
#include <QList>
#include <QRect>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

class QComboBox;
class QLabel;
class QPushButton;
class QThread;

namespace tilt {

class RunViewWindow;

// The trend window: the angles over time, a level, the line's statistics, and their export.
// Thin drawing over what the run has read; it never holds the console up: redraws are paced by
// a timer and placed right after a reply was read (at most 5 times a second, fewer when a pixel
// column stands for longer), a paint's work is bounded by its pixels, and files are written on
// a thread of their own.
class TrendWindow : public QWidget {
    Q_OBJECT
public:
    static inline const QString kTitlePrefix = QStringLiteral("趋势图 — ");

    // The save dialog: a title, the suggested path, a name filter and the default suffix in;
    // the chosen path out, empty when cancelled. The standard dialog unless a test sets another.
    using SaveChooser = std::function<QString(QWidget *parent, const QString &title, const QString &suggested,
                                              const QString &filter, const QString &suffix)>;

    explicit TrendWindow(const RunReadings &readings, QWidget *parent = nullptr);
    ~TrendWindow() override;

    // The console's caption: the window is titled after it.
    void setCaption(const QString &consoleCaption);
    // Records written to the log and records waiting to be written.
    void setRecordsSource(std::function<std::pair<qint64, qint64>()> source) { m_records = std::move(source); }
    void setSaveChooser(SaveChooser chooser) { m_choose = std::move(chooser); }
    // The files "打开记录…" (Ctrl+O) opens; the standard dialog unless a test sets another.
    void setRecordsChooser(std::function<QStringList(QWidget *parent)> chooser) { m_chooseRecords = std::move(chooser); }

    // The reference and the resultant's rule the change view is drawn against, asked at every
    // redraw; without one the change view shows the angles as measured, with a note.
    void setChangeBasis(std::function<ChangeBasis()> basis);
    void setView(TrendView view);
    TrendView view() const { return m_timePlot->view(); }
    // The note beside the view's choice ("未设基准…"), empty when there is none.
    QString viewNote() const;

    // Kept files in a window of their own, beside the live view.
    void openRecords();
    RunViewWindow *openRecordsFrom(const QStringList &paths);

    // The console's window and its controls, in the desktop's coordinates: a window that the
    // user never placed opens where it covers none of them (or the fewest).
    struct KeepClear {
        QRect console;
        QList<QRect> controls;
    };
    void setKeepClear(std::function<KeepClear()> keepClear) { m_keepClear = std::move(keepClear); }
    KeepClear keepClear() const { return m_keepClear ? m_keepClear() : KeepClear{}; }
    // Where the window opens the next time it is shown, its frame included.
    QRect placement() const;

    // A panel of another part of the console (the alarms), below the plots, shown or hidden
    // by a checkable button of `caption` in the top row, which is returned.
    QPushButton *addPanel(QWidget *panel, const QString &caption, bool shown);

    // A reply was read and went into the readings.
    void readingArrived();

    void setPaused(bool paused);
    bool isPaused() const { return m_paused; }

    // Through the save dialog.
    void exportCsv();
    void savePicture();
    // To the path given; the result is told in the window and by `fileWritten`.
    void exportCsvTo(const QString &path);
    void savePictureTo(const QString &path);
    bool isWriting() const { return m_writing; }
    QString message() const;

    TimePlot *timePlot() const { return m_timePlot; }
    LevelView *levelView() const { return m_levelView; }
    // What "保存图片" writes: the plots and the statistics.
    QWidget *plotArea() const { return m_plots; }
    // The statistics panel's value for a row, by its caption.
    QString statistic(const QString &caption) const;
    void refreshStatistics();

    // The name a save dialog starts with: in the home folder, dated.
    static QString suggestedPath(const QString &stem, const QString &suffix, const QDateTime &now);

signals:
    void fileWritten(bool ok, const QString &path);

protected:
    void closeEvent(QCloseEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void moveEvent(QMoveEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void build();
    void onTick();
    void redrawWhatIsDue();
    void copyChunk();
    void startWriter(std::function<bool(QString *error)> job, const QString &path,
                     std::function<QString()> success);
    void finishWrite(bool ok, const QString &path, const QString &error, const QString &success);
    void setMessage(const QString &text, bool failure);
    void setWriting(bool writing);
    void saveGeometryNow() const;
    // Within the screen it opens on, the chosen size as far as it fits, at placement().
    void fitToScreen();
    QMargins frameMargins() const;
    void retime();
    void refreshViewNote();

    const RunReadings &m_readings;
    // What the user last chose, kept across runs; the window may be shown smaller to fit.
    QSize m_chosenSize;
    QPoint m_chosenPos{-1, -1};
    bool m_sizeKept = false; // the size came from the settings
    bool m_fitting = false;
    // Moves right after the window was shown are the window manager's (its frame, its own
    // placement), not the user's.
    QElapsedTimer m_sinceShown;
    std::function<KeepClear()> m_keepClear;
    TimePlot *m_timePlot = nullptr;
    LevelView *m_levelView = nullptr;
    QWidget *m_plots = nullptr;
    QComboBox *m_span = nullptr;
    QComboBox *m_scale = nullptr;
    QComboBox *m_view = nullptr;
    QLabel *m_viewNote = nullptr;
    QPushButton *m_pause = nullptr;
    QPushButton *m_csvButton = nullptr;
    QPushButton *m_pngButton = nullptr;
    QLabel *m_message = nullptr;
    std::unique_ptr<StatsRows> m_stats;

    QTimer m_tick;
    QElapsedTimer m_sinceStats;
    QElapsedTimer m_sincePlot;
    QElapsedTimer m_sinceArrival;
    qint64 m_plotIntervalMs = 200;
    quint64 m_seenChanges = ~quint64(0);
    bool m_paused = false;
    std::function<std::pair<qint64, qint64>()> m_records;
    SaveChooser m_choose;
    std::function<QStringList(QWidget *parent)> m_chooseRecords;

    // An export in progress: the readings copied a slice at a time, then written on a thread.
    bool m_writing = false;
    QString m_exportPath;
    std::vector<TrendSample> m_copy;
    qint64 m_cursor = 0;
    qint64 m_copyEnd = 0;
    qint64 m_letGo = 0;
    std::unique_ptr<QThread> m_worker;
};

} // namespace tilt
