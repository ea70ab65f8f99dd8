#include "app/trendwindow.h"

#include "app/runview.h"
#include "app/windowplacement.h"
#include "base/places.h"

#include "readings/clock.h"
#include "readings/trendexport.h"

#include <QBuffer>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QScrollArea>
#include <QSettings>
#include <QShortcut>
#include <QThread>
#include <QVBoxLayout>

#include <algorithm>

namespace tilt {

namespace {

const QString kPause = QStringLiteral("暂停");
const QString kResume = QStringLiteral("继续");
// A slice of the readings copied for an export in one pass of the event loop: 330 KB, a
// millisecond or two of the window's thread.
constexpr qint64 kCopySlice = 8192;

struct SpanChoice {
    const char16_t *caption;
    TrendSpan span;
};
constexpr SpanChoice kSpans[] = {
    {u"1 分钟", TrendSpan::OneMinute},
    {u"10 分钟", TrendSpan::TenMinutes},
    {u"1 小时", TrendSpan::OneHour},
    {u"全程", TrendSpan::WholeRun},
};

struct ViewChoice {
    const char16_t *caption;
    TrendView view;
};
constexpr ViewChoice kViews[] = {
    {u"测量值", TrendView::Measured},
    {u"相对基准的变化", TrendView::Change},
};

struct ScaleChoice {
    const char16_t *caption;
    double degrees; // 0: follows the readings
};
constexpr ScaleChoice kScales[] = {
    {u"±0.5°", 0.5}, {u"±2°", 2.0}, {u"±10°", 10.0}, {u"±30°", 30.0}, {u"自动", 0.0},
};

// The size of a window that was never resized, and a window manager's frame before the window
// has one.
constexpr QSize kDefaultSize(1000, 620);
constexpr QMargins kFrameGuess(4, 28, 4, 4);
// How long after the window was shown its moves are the window manager's.
constexpr qint64 kSettleMs = 700;

// The width of the column of the level and the line's statistics.
constexpr int kSideWidth = 280;
// The least height of the plots: what a window on a 1366 x 768 screen at 150 % has room for
// beside the toolbar and the alarm panel.
constexpr int kLeastPlotHeight = 150;

// The statistics panel, one row each.
const QString kFrames = QStringLiteral("已解码帧");
const QString kChecksum = QStringLiteral("校验错误");
const QString kDropped = QStringLiteral("丢弃的非帧数据");
const QString kRate = QStringLiteral("帧率（5 秒）");
const QString kSinceReply = QStringLiteral("距上次应答");
const QString kWritten = QStringLiteral("已写记录");
const QString kWaiting = QStringLiteral("待写记录");
const QString kAddress = QStringLiteral("最后应答地址");

QSettings settings()
{
    return QSettings(QStringLiteral("tilt-console"), QStringLiteral("tilt-console"));
}

QString durationText(qint64 ns)
{
    const QLocale locale = QLocale::system();
    const double s = double(ns) / 1e9;
    if (s < 60)
        return locale.toString(s, 'f', 1) + QStringLiteral(" 秒");
    const qint64 whole = ns / 1'000'000'000;
    if (whole < 3600)
        return QStringLiteral("%1 分 %2 秒").arg(whole / 60).arg(whole % 60);
    return QStringLiteral("%1 小时 %2 分").arg(whole / 3600).arg(whole / 60 % 60);
}

} // namespace

TrendWindow::TrendWindow(const RunReadings &readings, QWidget *parent)
    : QWidget(parent, Qt::Window), m_readings(readings), m_choose(chooseSaveFile)
{
    setObjectName(QStringLiteral("TrendWindow"));
    // Closing this window never ends the program; the console's window does.
    setAttribute(Qt::WA_QuitOnClose, false);
    setWindowTitle(kTitlePrefix);
    build();
    // The size and place the user last chose; the window is fitted to its screen when shown.
    const QSettings kept = settings();
    m_chosenSize = kept.value(QStringLiteral("trend/size")).toSize();
    m_chosenPos = kept.value(QStringLiteral("trend/pos"), QPoint(-1, -1)).toPoint();
    if (!m_chosenSize.isValid() && kept.contains(QStringLiteral("trend/geometry"))) {
        // Kept by an earlier version, as Qt's geometry record.
        restoreGeometry(kept.value(QStringLiteral("trend/geometry")).toByteArray());
        m_chosenSize = size();
        m_chosenPos = pos();
    }
    m_sizeKept = m_chosenSize.isValid();
    if (!m_chosenSize.isValid())
        m_chosenSize = kDefaultSize;
    m_fitting = true;
    resize(m_chosenSize);
    if (m_chosenPos != QPoint(-1, -1))
        move(m_chosenPos);
    m_fitting = false;
    m_tick.setTimerType(Qt::CoarseTimer);
    connect(&m_tick, &QTimer::timeout, this, &TrendWindow::onTick);
    refreshStatistics();
}

TrendWindow::~TrendWindow()
{
    // A file being written is finished before the program goes on to end.
    if (m_worker)
        m_worker->wait();
}

void TrendWindow::build()
{
    auto *top = new QHBoxLayout;
    top->addWidget(new QLabel(QStringLiteral("时间范围"), this));
    m_span = new QComboBox(this);
    m_span->setObjectName(QStringLiteral("span"));
    for (const SpanChoice &c : kSpans)
        m_span->addItem(QString::fromUtf16(c.caption));
    top->addWidget(m_span);
    top->addSpacing(12);
    top->addWidget(new QLabel(QStringLiteral("水平仪范围"), this));
    m_scale = new QComboBox(this);
    m_scale->setObjectName(QStringLiteral("scale"));
    for (const ScaleChoice &c : kScales)
        m_scale->addItem(QString::fromUtf16(c.caption));
    m_scale->setCurrentIndex(1);
    top->addWidget(m_scale);
    top->addSpacing(12);
    m_pause = new QPushButton(kPause, this);
    m_csvButton = new QPushButton(QStringLiteral("导出CSV"), this);
    m_csvButton->setToolTip(QStringLiteral("把显示范围的读数导出为 CSV（Ctrl+E）"));
    m_pngButton = new QPushButton(QStringLiteral("保存图片"), this);
    m_pngButton->setToolTip(QStringLiteral("把图保存为 PNG（Ctrl+S）"));
    top->addWidget(m_pause);
    top->addWidget(m_csvButton);
    top->addWidget(m_pngButton);
    auto *openRecords = new QPushButton(QStringLiteral("打开记录…"), this);
    openRecords->setToolTip(QStringLiteral("在另一个窗口里查看保存的记录或 CSV（Ctrl+O）"));
    top->addWidget(openRecords);
    top->addStretch();
    connect(openRecords, &QPushButton::clicked, this, &TrendWindow::openRecords);
    connect(new QShortcut(QKeySequence::Open, this), &QShortcut::activated, this, &TrendWindow::openRecords);
    connect(new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_E), this), &QShortcut::activated, this, &TrendWindow::exportCsv);
    connect(new QShortcut(QKeySequence::Save, this), &QShortcut::activated, this, &TrendWindow::savePicture);

    m_plots = new QWidget(this);
    m_plots->setAutoFillBackground(true);
    m_timePlot = new TimePlot(m_readings, m_plots);
    m_levelView = new LevelView(m_readings, m_plots);
    m_levelView->setScale(kScales[1].degrees);
    m_levelView->follow(m_timePlot);
    auto *side = new QVBoxLayout;
    side->setSpacing(3);
    // The choice of the curves heads the side column: the top row has no width to spare on a
    // small screen.
    auto *viewRow = new QHBoxLayout;
    viewRow->addWidget(new QLabel(QStringLiteral("曲线"), m_plots));
    m_view = new QComboBox(m_plots);
    m_view->setObjectName(QStringLiteral("view"));
    for (const ViewChoice &c : kViews)
        m_view->addItem(QString::fromUtf16(c.caption));
    viewRow->addWidget(m_view, 1);
    side->addLayout(viewRow);
    m_viewNote = new QLabel(m_plots);
    m_viewNote->setWordWrap(true);
    m_viewNote->setFixedWidth(kSideWidth);
    m_viewNote->setVisible(false);
    side->addWidget(m_viewNote);
    side->addWidget(m_levelView);
    auto *group = new QGroupBox(QStringLiteral("线路统计"), m_plots);
    // A column as wide as the level's room: values that grow (counts, the sizes of dropped
    // blocks) wrap inside it instead of widening it at the plots' expense.
    group->setFixedWidth(kSideWidth);
    m_stats = std::make_unique<StatsRows>(new QFormLayout(group), std::initializer_list<QString>{kFrames, kChecksum, kDropped, kRate, kSinceReply, kWritten, kWaiting, kAddress}, true);
    side->addWidget(group);
    side->addStretch();
    // On a low screen the side column scrolls rather than hold the window taller than the
    // screen; the plot of the angles gives way down to a low band of its own.
    auto *sideColumn = new QWidget;
    sideColumn->setLayout(side);
    side->setContentsMargins(0, 0, 0, 0);
    auto *sideScroll = new QScrollArea(m_plots);
    sideScroll->setWidget(sideColumn);
    sideScroll->setWidgetResizable(true);
    sideScroll->setFrameShape(QFrame::NoFrame);
    sideScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    sideScroll->setFixedWidth(kSideWidth + sideScroll->verticalScrollBar()->sizeHint().width() + 2);
    sideScroll->setMinimumHeight(kLeastPlotHeight);
    m_timePlot->setMinimumSize(m_timePlot->minimumSizeHint().width(), kLeastPlotHeight);
    auto *plots = new QHBoxLayout(m_plots);
    plots->setContentsMargins(4, 4, 4, 4);
    plots->addWidget(m_timePlot, 1);
    plots->addWidget(sideScroll);

    m_message = new QLabel(this);
    m_message->setWordWrap(true);
    m_message->setTextFormat(Qt::PlainText);
    m_message->setTextInteractionFlags(Qt::TextSelectableByMouse);

    auto *layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(m_plots, 1);
    layout->addWidget(m_message);

    connect(m_span, &QComboBox::currentIndexChanged, this, [this](int i) {
        if (i >= 0 && i < int(std::size(kSpans)))
            m_timePlot->setSpan(kSpans[i].span);
        retime();
    });
    connect(m_view, &QComboBox::currentIndexChanged, this, [this](int i) {
        if (i >= 0 && i < int(std::size(kViews)))
            m_timePlot->setView(kViews[i].view);
        m_levelView->update();
        refreshViewNote();
    });
    connect(m_scale, &QComboBox::currentIndexChanged, this, [this](int i) {
        if (i >= 0 && i < int(std::size(kScales)))
            m_levelView->setScale(kScales[i].degrees);
    });
    connect(m_pause, &QPushButton::clicked, this, [this] { setPaused(!m_paused); });
    connect(m_csvButton, &QPushButton::clicked, this, &TrendWindow::exportCsv);
    connect(m_pngButton, &QPushButton::clicked, this, &TrendWindow::savePicture);
}

void TrendWindow::setCaption(const QString &consoleCaption)
{
    const QString title = kTitlePrefix + consoleCaption;
    if (windowTitle() != title)
        setWindowTitle(title);
}

void TrendWindow::setChangeBasis(std::function<ChangeBasis()> basis)
{
    m_timePlot->setChangeBasis(std::move(basis));
    refreshViewNote();
}

void TrendWindow::setView(TrendView view)
{
    for (int i = 0; i < int(std::size(kViews)); ++i) {
        if (kViews[i].view == view)
            m_view->setCurrentIndex(i);
    }
}

QString TrendWindow::viewNote() const
{
    return m_viewNote->isHidden() ? QString() : m_viewNote->text();
}

void TrendWindow::refreshViewNote()
{
    // The change view without a reference shows what the alarm rules judge then: the angles as
    // measured and their resultant. The note says so, in the window and in the plot's titles.
    const bool note = m_timePlot->view() == TrendView::Change && !m_timePlot->changeBasis().reference;
    const QString text = note ? QStringLiteral("未设基准：显示测量值及其合成倾角") : QString();
    if (m_viewNote->text() != text)
        m_viewNote->setText(text);
    if (m_viewNote->isHidden() == note)
        m_viewNote->setVisible(note);
}

void TrendWindow::setPaused(bool paused)
{
    m_paused = paused;
    m_pause->setText(paused ? kResume : kPause);
    m_timePlot->setFrozen(paused);
    m_levelView->setFrozen(paused);
}

void TrendWindow::retime()
{
    // The angle plot is redrawn when a pixel column's worth of time has passed, five times a
    // second at most (a whole redraw costs about half a millisecond) and once a second at
    // least; the level and the statistics with it.
    const qint64 ms = m_timePlot->columnNs() / 1'000'000;
    m_plotIntervalMs = std::clamp<qint64>(ms, 200, 1000);
    m_tick.setInterval(100);
}

QMargins TrendWindow::frameMargins() const
{
    // Known once the window manager framed the window; a usual frame before.
    if (isVisible() && frameGeometry() != geometry()) {
        const QRect f = frameGeometry();
        const QRect g = geometry();
        return QMargins(g.left() - f.left(), g.top() - f.top(), f.right() - g.right(), f.bottom() - g.bottom());
    }
    return kFrameGuess;
}

QRect TrendWindow::placement() const
{
    const KeepClear clear = keepClear();
    // The screen it opens on: the one under its chosen place, else the console's.
    QScreen *on = m_chosenPos != QPoint(-1, -1) ? QGuiApplication::screenAt(m_chosenPos + QPoint(20, 20)) : nullptr;
    if (!on && clear.console.isValid())
        on = QGuiApplication::screenAt(clear.console.center());
    if (!on)
        on = screen() ? screen() : QGuiApplication::primaryScreen();
    if (!on)
        return frameGeometry();
    Placement p;
    p.room = on->availableGeometry();
    p.frame = frameMargins();
    p.size = m_chosenSize.expandedTo(minimumSizeHint());
    p.minimum = minimumSizeHint();
    if (m_chosenPos != QPoint(-1, -1))
        p.chosen = m_chosenPos;
    p.console = clear.console;
    p.controls = clear.controls;
    return placeWindow(p);
}

void TrendWindow::fitToScreen()
{
    const QRect frame = placement();
    const QMargins m = frameMargins();
    m_fitting = true;
    resize(frame.size().shrunkBy(m));
    move(frame.topLeft());
    m_fitting = false;
}

void TrendWindow::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // A size the user gives is kept; one that the window was fitted to is not.
    if (isVisible() && !m_fitting)
        m_chosenSize = size();
}

void TrendWindow::moveEvent(QMoveEvent *event)
{
    QWidget::moveEvent(event);
    if (isVisible() && !m_fitting && m_sinceShown.isValid() && m_sinceShown.elapsed() > kSettleMs)
        m_chosenPos = pos();
}

void TrendWindow::showEvent(QShowEvent *event)
{
    if (!event->spontaneous()) {
        fitToScreen();
        m_sinceShown.start();
    }
    QWidget::showEvent(event);
    retime();
    m_tick.start();
    m_sinceStats.start();
}

void TrendWindow::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    m_tick.stop();
}

void TrendWindow::closeEvent(QCloseEvent *event)
{
    saveGeometryNow();
    event->accept();
}

void TrendWindow::saveGeometryNow() const
{
    QSettings s = settings();
    s.setValue(QStringLiteral("trend/size"), m_chosenSize);
    if (m_chosenPos != QPoint(-1, -1))
        s.setValue(QStringLiteral("trend/pos"), m_chosenPos);
    s.remove(QStringLiteral("trend/geometry"));
}

void TrendWindow::readingArrived()
{
    // A reply was just read: the line now carries the next frame for 15.6 ms or is silent, and
    // a redraw now falls where the window's thread can best afford it, between two readings.
    m_sinceArrival.start();
    if (isVisible())
        redrawWhatIsDue();
}

void TrendWindow::onTick()
{
    // Without replies, the timer paces the redraws (the time axis moves on).
    if (!m_sinceArrival.isValid() || m_sinceArrival.elapsed() >= 150)
        redrawWhatIsDue();
}

void TrendWindow::redrawWhatIsDue()
{
    // Everything that is due is drawn in one pass, so that the window is copied to the screen
    // once: the plot when its interval has passed, with it the level when a reading came, and
    // the statistics every other time.
    if (m_sincePlot.isValid() && m_sincePlot.elapsed() < m_plotIntervalMs)
        return;
    m_sincePlot.start();
    if (!m_paused) {
        m_timePlot->update();
        if (m_readings.changes() != m_seenChanges) {
            m_seenChanges = m_readings.changes();
            m_levelView->update();
        }
    }
    if (!m_sinceStats.isValid() || m_sinceStats.elapsed() >= 400) {
        m_sinceStats.start();
        refreshStatistics();
        refreshViewNote();
        retime();
    }
}

void TrendWindow::refreshStatistics()
{
    const LineStats &line = m_readings.line();
    const qint64 now = monotonicNowNs();
    const QLocale locale = QLocale::system();
    const auto [written, waiting] = m_records ? m_records() : std::pair(line.recordsWritten(), line.recordsWaiting());
    QString dropped = QString::number(line.blocksDropped());
    const auto sizes = line.mostSeenSizes(3);
    if (!sizes.empty()) {
        QStringList parts;
        for (const auto &[size, count] : sizes)
            parts << QStringLiteral("%1 字节 ×%2").arg(size).arg(count);
        dropped += QStringLiteral("（") + parts.join(QStringLiteral("，")) + QStringLiteral("）");
    }
    const auto since = line.sinceLastReplyNs(now);
    m_stats->set(kFrames, QString::number(line.framesDecoded()));
    m_stats->set(kChecksum, QString::number(line.checksumFailures()));
    m_stats->set(kDropped, dropped);
    m_stats->set(kRate, locale.toString(line.framesPerSecond(now), 'f', 1) + QStringLiteral(" 帧/秒"));
    m_stats->set(kSinceReply, since ? durationText(*since) : QStringLiteral("—"));
    m_stats->set(kWritten, QString::number(written));
    m_stats->set(kWaiting, QString::number(waiting));
    m_stats->set(kAddress, line.lastAddress() ? QString::number(*line.lastAddress()) : QStringLiteral("—"));
    QLabel *checksum = m_stats->label(kChecksum);
    QPalette pal = checksum->palette();
    pal.setColor(QPalette::WindowText, line.checksumFailures() > 0 ? TrendColours::damaged()
                                                                   : palette().color(QPalette::WindowText));
    checksum->setPalette(pal);
}

QString TrendWindow::statistic(const QString &caption) const
{
    return m_stats->value(caption);
}

QString TrendWindow::message() const
{
    return m_message->text();
}

void TrendWindow::setMessage(const QString &text, bool failure)
{
    QPalette pal = m_message->palette();
    pal.setColor(QPalette::WindowText, failure ? TrendColours::damaged() : palette().color(QPalette::WindowText));
    m_message->setPalette(pal);
    m_message->setText(text);
}

void TrendWindow::setWriting(bool writing)
{
    m_writing = writing;
    m_csvButton->setEnabled(!writing);
    m_pngButton->setEnabled(!writing);
}

QString TrendWindow::suggestedPath(const QString &stem, const QString &suffix, const QDateTime &now)
{
    return pathIn(userFilesFolder(), stem + now.toString(QStringLiteral(" yyyy-MM-dd HH.mm.ss.")) + suffix);
}

void TrendWindow::exportCsv()
{
    if (m_writing)
        return;
    const QString path = m_choose(this, QStringLiteral("导出CSV"),
                                  suggestedPath(QStringLiteral("倾角趋势"), QStringLiteral("csv"),
                                                QDateTime::currentDateTime()),
                                  QStringLiteral("CSV 文件 (*.csv)"), QStringLiteral("csv"));
    if (!path.isEmpty())
        exportCsvTo(path);
}

void TrendWindow::savePicture()
{
    if (m_writing)
        return;
    const QString path = m_choose(this, QStringLiteral("保存图片"),
                                  suggestedPath(QStringLiteral("倾角趋势"), QStringLiteral("png"),
                                                QDateTime::currentDateTime()),
                                  QStringLiteral("PNG 图片 (*.png)"), QStringLiteral("png"));
    if (!path.isEmpty())
        savePictureTo(path);
}

void TrendWindow::exportCsvTo(const QString &path)
{
    if (m_writing)
        return;
    setWriting(true);
    setMessage(QStringLiteral("正在导出…"), false);
    m_exportPath = path;
    m_copy.clear();
    const Ring<TrendSample> &ring = m_readings.store().samples();
    m_cursor = ring.firstIndex();
    m_letGo = ring.firstIndex();
    m_copyEnd = ring.endIndex();
    m_copy.reserve(std::size_t(m_copyEnd - m_cursor));
    copyChunk();
}

void TrendWindow::copyChunk()
{
    // The readings up to the moment of the click, a slice per pass of the event loop; readings
    // that the store lets go meanwhile (only in an export slower than the full-resolution span)
    // are counted with the older ones.
    const Ring<TrendSample> &ring = m_readings.store().samples();
    if (m_cursor < ring.firstIndex()) {
        m_letGo += ring.firstIndex() - m_cursor;
        m_cursor = ring.firstIndex();
    }
    const qint64 to = std::min(m_copyEnd, m_cursor + kCopySlice);
    for (qint64 i = m_cursor; i < to; ++i)
        m_copy.push_back(ring.at(std::size_t(i - ring.firstIndex())));
    m_cursor = std::max(m_cursor, to);
    if (m_cursor < m_copyEnd) {
        QTimer::singleShot(0, this, &TrendWindow::copyChunk);
        return;
    }
    auto samples = std::make_shared<std::vector<TrendSample>>(std::move(m_copy));
    m_copy = {};
    const QString path = m_exportPath;
    const qint64 rows = qint64(samples->size());
    const qint64 letGo = m_letGo;
    startWriter(
        [samples, path](QString *error) { return writeFileWhole(path, csvText(*samples), error); }, path,
        [rows, letGo, path] {
            QString text = QStringLiteral("已导出 %1 条读数到 %2").arg(rows).arg(QDir::toNativeSeparators(path));
            if (letGo > 0)
                text += QStringLiteral("；更早的 %1 条读数已不在趋势图中，未导出（记录文件中仍有）").arg(letGo);
            return text;
        });
}

void TrendWindow::savePictureTo(const QString &path)
{
    if (m_writing)
        return;
    setWriting(true);
    // The drawing is done here, bounded like any paint; the encoding and the write on the thread.
    const QImage image = m_plots->grab().toImage();
    startWriter(
        [image, path](QString *error) {
            QByteArray bytes;
            QBuffer buffer(&bytes);
            buffer.open(QIODevice::WriteOnly);
            if (!image.save(&buffer, "PNG")) {
                *error = QStringLiteral("PNG encoding failed");
                return false;
            }
            return writeFileWhole(path, bytes, error);
        },
        path, [path] { return QStringLiteral("图片已保存到 %1").arg(QDir::toNativeSeparators(path)); });
}

void TrendWindow::startWriter(std::function<bool(QString *error)> job, const QString &path,
                              std::function<QString()> success)
{
    // The window waits for this thread before it goes, so `this` outlives the thread.
    m_worker.reset(QThread::create([this, job = std::move(job), path, success = std::move(success)] {
        QString error;
        const bool ok = job(&error);
        const QString done = ok ? success() : QString();
        QMetaObject::invokeMethod(this, [this, ok, path, error, done] { finishWrite(ok, path, error, done); },
                                  Qt::QueuedConnection);
    }));
    m_worker->start();
}

void TrendWindow::finishWrite(bool ok, const QString &path, const QString &error, const QString &success)
{
    if (m_worker) {
        m_worker->wait();
        m_worker.reset();
    }
    setWriting(false);
    if (ok)
        setMessage(success, false);
    else
        setMessage(QStringLiteral("写入失败：%1（%2）").arg(QDir::toNativeSeparators(path), error), true);
    emit fileWritten(ok, path);
}

void TrendWindow::openRecords()
{
    const QStringList paths = m_chooseRecords
        ? m_chooseRecords(this)
        : QFileDialog::getOpenFileNames(this, QStringLiteral("打开记录"), defaultLogFolder(),
                                        QStringLiteral("记录和 CSV (*.txt *.csv);;所有文件 (*)"));
    if (!paths.isEmpty())
        openRecordsFrom(paths);
}

RunViewWindow *TrendWindow::openRecordsFrom(const QStringList &paths)
{
    // A window of its own beside this one: the live view goes on as it was. It ends with the
    // console (a load still running is cancelled then), not when this window is closed.
    auto *view = new RunViewWindow(this);
    view->setAttribute(Qt::WA_DeleteOnClose);
    view->show();
    view->open(paths);
    return view;
}

QPushButton *TrendWindow::addPanel(QWidget *panel, const QString &caption, bool shown)
{
    auto *box = static_cast<QVBoxLayout *>(layout());
    box->insertWidget(box->indexOf(m_plots) + 1, panel);
    auto *toggle = new QPushButton(caption, this);
    toggle->setCheckable(true);
    toggle->setChecked(shown);
    panel->setVisible(shown);
    connect(toggle, &QPushButton::toggled, panel, &QWidget::setVisible);
    static_cast<QBoxLayout *>(box->itemAt(0)->layout())->addWidget(toggle);
    // A window never sized by the user opens with room for a panel shown from the start, as far
    // as its screen allows; a size the user chose stays as it was.
    if (shown && !m_sizeKept) {
        m_chosenSize.rheight() += panel->sizeHint().height();
        m_fitting = true;
        resize(m_chosenSize);
        m_fitting = false;
    }
    return toggle;
}

} // namespace tilt
