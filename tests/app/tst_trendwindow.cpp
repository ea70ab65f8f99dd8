// The trend window on the offscreen platform: drawn where its values say, frozen by "暂停",
// its statistics, its exports and their failures, and its place beside the console's window.
#include <QtTest>

#include "app/alarmpanel.h"
#include "app/qttranslations.h"
#include "app/layout.h"
#include "app/trendwindow.h"
#include "app/windowplacement.h"
#include "app/mainwindow.h"
#include "base/places.h"
#include "protocol/frames.h"
#include "readings/clock.h"
#include "readings/csvwriter.h"
#include "readings/trendexport.h"
#include "tests/fixtures/filesizelimit.h"
#include "tests/fixtures/testhome.h"

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimeZone>

using namespace tilt;
using tilt::test::FileSizeLimit;
using tilt::test::TestHome;

namespace {

constexpr qint64 kSecond = 1'000'000'000;
constexpr qint64 kStart = 1000 * kSecond;

Reading reading(qint64 i, qint64 atNs, std::int16_t x, std::int16_t y, bool ok = true)
{
    Reading r;
    r.recordNo = i + 1;
    r.monotonicNs = atNs;
    r.time = QDateTime(QDate(2026, 12, 22), QTime(14, 0), QTimeZone(3600)).addMSecs((atNs - kStart) / 1'000'000);
    r.address = 2;
    r.xMicroDeg = std::int32_t(x) * 1000;
    r.yMicroDeg = std::int32_t(y) * 1000;
    r.xRaw = quint16(x);
    r.yRaw = quint16(y);
    r.checksumOk = ok;
    return r;
}

// 30 s at 20 readings a second: X at +1 then -0.5 degrees, Y at -2 throughout; one damaged
// reading at 20 s claims 30 degrees. Half-way the wall clock is set back an hour (NTP, the end
// of daylight saving): the steady clock goes on.
void fill(RunReadings &readings)
{
    for (int i = 0; i < 600; ++i) {
        const qint64 t = kStart + i * kSecond / 20;
        const bool damaged = i == 400;
        Reading r = reading(i, t, damaged ? 30000 : (i < 300 ? 1000 : -500), damaged ? 30000 : -2000, !damaged);
        if (i >= 300)
            r.time = r.time.addSecs(-3600);
        readings.add(r);
    }
}

qint64 lastNs() { return kStart + 599 * kSecond / 20; }

bool near(const QImage &img, QPoint at, const QColor &colour, int radius = 1)
{
    for (int dy = -radius; dy <= radius; ++dy) {
        for (int dx = -radius; dx <= radius; ++dx) {
            const QPoint p = at + QPoint(dx, dy);
            if (img.rect().contains(p) && img.pixelColor(p) == colour)
                return true;
        }
    }
    return false;
}

int countColour(const QImage &img, const QRect &area, const QColor &colour)
{
    int n = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            n += img.pixelColor(x, y) == colour ? 1 : 0;
    return n;
}

QImage shot(QWidget *w)
{
    return w->grab().toImage().convertToFormat(QImage::Format_RGB32);
}

} // namespace

class TestTrendWindow : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void emptyBeforeTheFirstReading();
    void drawnWhereTheValuesSay();
    void levelShowsTheLatestOnItsScale_data();
    void levelShowsTheLatestOnItsScale();
    void pauseFreezesTheView();
    void statisticsOfTheLine();
    void exportsTheReadings();
    void exportSaysWhatWasLetGo();
    void failedWritesAreToldAndHarmNothing();
    void pictureOfThePlots();
    void besideTheConsole();
    void placedClearOfTheConsole_data();
    void alarmHeaderSaysWhatStandsNow_data();
    void alarmHeaderSaysWhatStandsNow();
    void placedClearOfTheConsole();
    void qtDialogsInChinese();
    void fitsTheScreenAndKeepsTheChosenSize_data();
    void fitsTheScreenAndKeepsTheChosenSize();
    void headersAgreeWithTheCurve();
    void warningBesideTheHeader_data();
    void warningBesideTheHeader();
    void changeFromTheReference();
    void referenceChecks_data();
    void referenceChecks();

private:
    std::unique_ptr<TestHome> m_home;
};

void TestTrendWindow::initTestCase()
{
    // The caption file and the settings are looked up under the console's name.
    QCoreApplication::setApplicationName(QStringLiteral("tilt-console"));
}

void TestTrendWindow::init()
{
    m_home = std::make_unique<TestHome>();
}

void TestTrendWindow::emptyBeforeTheFirstReading()
{
    RunReadings readings;
    TrendWindow w(readings);
    w.resize(900, 560);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    const QImage img = shot(w.timePlot());
    for (int axis = 0; axis < 2; ++axis) {
        const QRect r = w.timePlot()->panelRect(axis);
        QCOMPARE(countColour(img, r, TrendColours::x()), 0);
        QCOMPARE(countColour(img, r, TrendColours::y()), 0);
        // "无数据" in the middle: dark glyph pixels where the text goes.
        int ink = 0;
        const QRect mid(r.center() - QPoint(40, 12), QSize(80, 24));
        for (int y = mid.top(); y <= mid.bottom(); ++y)
            for (int x = mid.left(); x <= mid.right(); ++x)
                ink += qGray(img.pixel(x, y)) < 200 ? 1 : 0;
        QVERIFY2(ink > 20, "no text in an empty plot");
    }
    QCOMPARE(w.statistic(QStringLiteral("已解码帧")), QStringLiteral("0"));
    QCOMPARE(w.statistic(QStringLiteral("丢弃的非帧数据")), QStringLiteral("0"));
    QCOMPARE(w.statistic(QStringLiteral("距上次应答")), QStringLiteral("—"));
    QCOMPARE(w.statistic(QStringLiteral("最后应答地址")), QStringLiteral("—"));
}

void TestTrendWindow::drawnWhereTheValuesSay()
{
    RunReadings readings;
    fill(readings);
    TrendWindow w(readings);
    w.resize(1000, 600);
    w.timePlot()->setClock([] { return lastNs(); });
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    const QImage img = shot(w.timePlot());
    const TimePlot *plot = w.timePlot();

    // X at +1 for the first 15 s, -0.5 after; Y at -2: each where the scale puts it.
    for (const auto &[sec, x] : {std::pair(35.0, 1.0), std::pair(40.0, 1.0), std::pair(50.0, -0.5), std::pair(55.0, -0.5)}) {
        const qint64 t = lastNs() - 60 * kSecond + qint64(sec * kSecond);
        const int px = plot->xAt(t);
        QVERIFY2(near(img, {px, plot->yAt(0, x)}, TrendColours::x()), qPrintable(QStringLiteral("X at %1 s").arg(sec)));
        QVERIFY2(near(img, {px, plot->yAt(1, -2.0)}, TrendColours::y()), qPrintable(QStringLiteral("Y at %1 s").arg(sec)));
        // And nowhere else in its column but the step between the two levels.
        QVERIFY(!near(img, {px, plot->yAt(0, x > 0 ? -0.5 : 1.0)}, TrendColours::x(), 0));
    }
    // Nothing before the first reading (the first half of the minute).
    const QRect before(plot->panelRect(0).left() + 2, plot->panelRect(0).top(),
                       plot->xAt(kStart) - plot->panelRect(0).left() - 4, plot->panelRect(0).height());
    QCOMPARE(countColour(img, before, TrendColours::x()), 0);
    // The damaged reading: not on the scale (which stays within the sound values), a red cross
    // in its column at the panel's top edge, in both panels.
    QVERIFY(plot->yAt(0, 30.0) < plot->panelRect(0).top());
    const int dx = plot->xAt(kStart + 400 * kSecond / 20);
    QVERIFY(near(img, {dx, plot->panelRect(0).top() + 3}, TrendColours::damaged(), 3));
    QVERIFY(near(img, {dx, plot->panelRect(1).top() + 3}, TrendColours::damaged(), 3));
    QVERIFY(countColour(img, plot->panelRect(0), TrendColours::damaged()) < 60);
}

void TestTrendWindow::levelShowsTheLatestOnItsScale_data()
{
    QTest::addColumn<int>("scaleIndex");
    QTest::addColumn<double>("shown");
    QTest::newRow("±0.5°: the reading is at the edge") << 0 << 0.5;
    QTest::newRow("±2°") << 1 << 2.0;
    QTest::newRow("±30°") << 3 << 30.0;
    QTest::newRow("automatic: around the trail") << 4 << 2.5;
}

void TestTrendWindow::levelShowsTheLatestOnItsScale()
{
    QFETCH(int, scaleIndex);
    QFETCH(double, shown);
    RunReadings readings;
    fill(readings); // the last readings: X -0.5, Y -2
    TrendWindow w(readings);
    w.resize(1000, 600);
    w.findChild<QComboBox *>(QStringLiteral("scale"))->setCurrentIndex(scaleIndex);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    const QImage img = shot(w.levelView());
    QCOMPARE(w.levelView()->shownScale(), shown);
    const QPoint dot = w.levelView()->pointAt(-0.5, -2.0);
    QVERIFY(near(img, dot, TrendColours::x(), 2));
    // Left of the centre and below it.
    const QPoint centre = w.levelView()->pointAt(0, 0);
    QVERIFY(dot.x() < centre.x() && dot.y() > centre.y());
}

void TestTrendWindow::pauseFreezesTheView()
{
    RunReadings readings;
    fill(readings);
    TrendWindow w(readings);
    w.resize(1000, 600);
    qint64 now = lastNs();
    w.timePlot()->setClock([&now] { return now; });
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QPushButton *pause = w.findChild<QPushButton *>(QString(), Qt::FindDirectChildrenOnly);
    for (QPushButton *b : w.findChildren<QPushButton *>())
        if (b->text() == QStringLiteral("暂停"))
            pause = b;
    QCOMPARE(pause->text(), QStringLiteral("暂停"));
    pause->click();
    QCOMPARE(pause->text(), QStringLiteral("继续"));
    const QImage frozen = shot(w.timePlot());

    // Readings keep arriving while paused: the view stays as it was.
    for (int i = 600; i < 700; ++i)
        readings.add(reading(i, kStart + i * kSecond / 20, 3000, 3000));
    now = kStart + 700 * kSecond / 20;
    w.refreshStatistics();
    QVERIFY(shot(w.timePlot()) == frozen);
    QCOMPARE(w.statistic(QStringLiteral("已解码帧")), QStringLiteral("700")); // the statistics go on

    pause->click();
    QCOMPARE(pause->text(), QStringLiteral("暂停"));
    const QImage live = shot(w.timePlot());
    QVERIFY(live != frozen);
    QVERIFY(near(live, {w.timePlot()->xAt(now - kSecond), w.timePlot()->yAt(0, 3.0)}, TrendColours::x()));
}

void TestTrendWindow::statisticsOfTheLine()
{
    RunReadings readings;
    const qint64 now = monotonicNowNs();
    // 10 frames in the last 2 s, the 4th damaged from address 9; blocks of 7, 7 and 30 bytes.
    for (int i = 0; i < 10; ++i) {
        Reading r = reading(i, now - 2 * kSecond + i * kSecond / 5, 100, 100, i != 3);
        r.address = i == 3 ? 9 : 5;
        readings.add(r);
    }
    readings.blockDropped(now - kSecond, 7);
    readings.blockDropped(now - kSecond, 30);
    readings.blockDropped(now - kSecond, 7);
    TrendWindow w(readings);
    w.setRecordsSource([] { return std::pair<qint64, qint64>(8, 2); });
    w.refreshStatistics();
    QCOMPARE(w.statistic(QStringLiteral("已解码帧")), QStringLiteral("10"));
    QCOMPARE(w.statistic(QStringLiteral("校验错误")), QStringLiteral("1"));
    QCOMPARE(w.statistic(QStringLiteral("丢弃的非帧数据")), QStringLiteral("3（7 字节 ×2，30 字节 ×1）"));
    QCOMPARE(w.statistic(QStringLiteral("帧率（5 秒）")),
             QLocale::system().toString(2.0, 'f', 1) + QStringLiteral(" 帧/秒"));
    QVERIFY(w.statistic(QStringLiteral("距上次应答")).endsWith(QStringLiteral(" 秒")));
    QCOMPARE(w.statistic(QStringLiteral("已写记录")), QStringLiteral("8"));
    QCOMPARE(w.statistic(QStringLiteral("待写记录")), QStringLiteral("2"));
    QCOMPARE(w.statistic(QStringLiteral("最后应答地址")), QStringLiteral("5"));
}

void TestTrendWindow::exportsTheReadings()
{
    RunReadings readings;
    fill(readings);
    TrendWindow w(readings);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("trend.csv"));
    QString suggested;
    w.setSaveChooser([&](QWidget *, const QString &, const QString &s, const QString &, const QString &) {
        suggested = s;
        return path;
    });
    QSignalSpy written(&w, &TrendWindow::fileWritten);
    w.exportCsv();
    QVERIFY(written.wait(10000));
    QCOMPARE(written.at(0).at(0).toBool(), true);
    // The dialog starts in the user's files (the home folder; Documents on Windows) with a
    // dated name.
    QCOMPARE(QFileInfo(suggested).absolutePath(), userFilesFolder());
    QVERIFY(QRegularExpression(QStringLiteral("^倾角趋势 \\d{4}-\\d\\d-\\d\\d \\d\\d\\.\\d\\d\\.\\d\\d\\.csv$"))
                .match(QFileInfo(suggested).fileName()).hasMatch());

    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = f.readAll().split('\n');
    QCOMPARE(lines.size(), 602);
    QCOMPARE(lines.at(0) + '\n', csvHeader());
    QCOMPARE(lines.at(1), QByteArray("2026-12-22T14:00:00.000+01:00,1,2,1.000,-2.000,1000,63536,1,\r"));
    // Each row has the wall time it was read at, the clock's step back included.
    QCOMPARE(lines.at(401), QByteArray("2026-12-22T13:00:20.000+01:00,401,2,30.000,30.000,30000,30000,0,\r"));
    QVERIFY(w.message().contains(QStringLiteral("600 条")));
    QVERIFY(!w.message().contains(QStringLiteral("更早")));
}

void TestTrendWindow::exportSaysWhatWasLetGo()
{
    TrendStore::Config small;
    small.fullResolution = 100;
    RunReadings readings(small);
    fill(readings);
    TrendWindow w(readings);
    QTemporaryDir dir;
    QSignalSpy written(&w, &TrendWindow::fileWritten);
    w.exportCsvTo(dir.filePath(QStringLiteral("t.csv")));
    QVERIFY(written.wait(10000));
    QFile f(dir.filePath(QStringLiteral("t.csv")));
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = f.readAll().split('\n');
    QCOMPARE(lines.size(), 102);
    QVERIFY(lines.at(1).contains(",501,"));
    QVERIFY2(w.message().contains(QStringLiteral("更早的 500 条")), qPrintable(w.message()));
}

void TestTrendWindow::failedWritesAreToldAndHarmNothing()
{
    RunReadings readings;
    fill(readings);
    TrendWindow w(readings);
    QTemporaryDir dir;
    QSignalSpy written(&w, &TrendWindow::fileWritten);

    // Into a folder that is not there.
    const QString missing = dir.filePath(QStringLiteral("gone/t.csv"));
    w.exportCsvTo(missing);
    QVERIFY(written.wait(10000));
    QCOMPARE(written.takeFirst().at(0).toBool(), false);
    QVERIFY(w.message().startsWith(QStringLiteral("写入失败")));
    QVERIFY(w.message().contains(QDir::toNativeSeparators(missing)));
    QVERIFY(!QFile::exists(missing));

    // Over a folder of that name: it stays.
    const QString folder = dir.filePath(QStringLiteral("t.png"));
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("t.png")));
    w.savePictureTo(folder);
    QVERIFY(written.wait(10000));
    QCOMPARE(written.takeFirst().at(0).toBool(), false);
    QVERIFY(w.message().startsWith(QStringLiteral("写入失败")));
    QVERIFY(QFileInfo(folder).isDir());

    // A write cut short part of the way (a disk that fills, here a file size limit): the reason
    // is the system's, and the file that was there keeps its bytes.
    const QString limited = dir.filePath(QStringLiteral("limited.csv"));
    {
        QFile before(limited);
        QVERIFY(before.open(QIODevice::WriteOnly));
        before.write("before");
    }
    if (FileSizeLimit::exists()) { // not on Windows
        FileSizeLimit limit(4096);
        QVERIFY(limit.isSet());
        w.exportCsvTo(limited);
        const bool waited = written.wait(10000);
        limit.lift();
        QVERIFY(waited);
        QCOMPARE(written.takeFirst().at(0).toBool(), false);
        QVERIFY2(w.message().endsWith(QStringLiteral("（%1）").arg(FileSizeLimit::reason())), qPrintable(w.message()));
        QFile after(limited);
        QVERIFY(after.open(QIODevice::ReadOnly));
        QCOMPARE(after.readAll(), QByteArray("before"));
    }

    // A file in a folder that cannot be written keeps its bytes (for users whom permissions stop).
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("ro")));
    const QString kept = dir.filePath(QStringLiteral("ro/t.csv"));
    QFile old(kept);
    QVERIFY(old.open(QIODevice::WriteOnly));
    old.write("old");
    old.close();
    QFile::setPermissions(dir.filePath(QStringLiteral("ro")), QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    w.exportCsvTo(kept);
    QVERIFY(written.wait(10000));
    const bool ok = written.takeFirst().at(0).toBool();
    QFile::setPermissions(dir.filePath(QStringLiteral("ro")),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    if (ok)
        return; // root: permissions do not stop it
    QVERIFY(w.message().startsWith(QStringLiteral("写入失败")));
    QVERIFY(old.open(QIODevice::ReadOnly));
    QCOMPARE(old.readAll(), QByteArray("old"));
}

void TestTrendWindow::pictureOfThePlots()
{
    RunReadings readings;
    fill(readings);
    TrendWindow w(readings);
    w.resize(900, 560);
    w.timePlot()->setClock([] { return lastNs(); });
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("t.png"));
    QSignalSpy written(&w, &TrendWindow::fileWritten);
    w.savePictureTo(path);
    QVERIFY(written.wait(10000));
    QVERIFY(written.at(0).at(0).toBool());
    QImage png(path, "PNG");
    QVERIFY(!png.isNull());
    QCOMPARE(png.size(), w.plotArea()->size() * w.plotArea()->devicePixelRatio());
    const QPoint at = w.timePlot()->mapTo(w.plotArea(), QPoint(w.timePlot()->xAt(lastNs() - kSecond),
                                                               w.timePlot()->yAt(0, -0.5)));
    QVERIFY(near(png.convertToFormat(QImage::Format_RGB32), at, TrendColours::x()));
    QVERIFY(w.message().contains(QDir::toNativeSeparators(path)));
}

void TestTrendWindow::besideTheConsole()
{
    QVERIFY(m_home->writeCaptionFile(QByteArray("Caption\r\n")));
    auto console = std::make_unique<Vestrana>();
    console->startUp();
    console->show();
    QVERIFY(QTest::qWaitForWindowExposed(console.get()));
    // Made once the console is up, hidden until asked for.
    QTRY_VERIFY(console->trendWindow());
    QVERIFY(!console->trendWindow()->isVisible());
    console->openTrendWindow();
    TrendWindow *trend = console->trendWindow();
    QVERIFY(trend && trend->isVisible());
    QCOMPARE(trend->windowTitle(), QStringLiteral("趋势图 — Caption"));
    QVERIFY(!trend->testAttribute(Qt::WA_QuitOnClose));

    // A reply reaches the trend window's store, under its record number.
    MeasurementValues v;
    v.address = 4;
    v.command = 0xA1;
    v.xMilliDeg = 1234;
    v.yMilliDeg = -42;
    const auto frame = measurementFrame(v);
    console->console().decodeFrame(frame);
    QCOMPARE(console->readings().store().total(), 1);
    QCOMPARE(console->readings().store().latest().xMicroDeg, 1234000);
    QCOMPARE(console->readings().store().latest().recordNo, 1);

    // Its size and place are kept; closing it leaves the console running; opening it again
    // shows the same window.
    trend->setGeometry(QRect(120, 90, 820, 510));
    trend->close();
    QVERIFY(console->isVisible());
    QVERIFY(!trend->isVisible());
    console->openTrendWindow();
    QCOMPARE(console->trendWindow(), trend);
    QVERIFY(trend->isVisible());
    TrendWindow again(console->readings());
    QCOMPARE(again.size(), QSize(820, 510));

    // F2 (or the menu) shows a minimized one again, as it was.
    trend->showMinimized();
    QTRY_VERIFY(trend->isMinimized());
    console->openTrendWindow();
    QTRY_VERIFY(!trend->isMinimized());
    QVERIFY(trend->isVisible());

    // The console's end closes it.
    console->close();
    QVERIFY(!trend->isVisible());
}

void TestTrendWindow::headersAgreeWithTheCurve()
{
    RunReadings readings;
    fill(readings);
    TrendWindow w(readings);
    w.resize(1000, 600);
    qint64 now = lastNs();
    w.timePlot()->setClock([&now] { return now; });
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    (void)shot(w.plotArea());
    QVERIFY2(w.timePlot()->header(0).contains(QStringLiteral("最新 -0.500")), qPrintable(w.timePlot()->header(0)));

    // A new highest reading, drawn at once (well within any pacing of the headers): the
    // header's latest and maximum, the curve and the level in that one picture all show it.
    now += kSecond / 20;
    readings.add(reading(600, now, 1750, -2000, true));
    const QImage img = shot(w.plotArea());
    const QString head = w.timePlot()->header(0);
    QVERIFY2(head.contains(QStringLiteral("最新 1.750")) && head.contains(QStringLiteral("最大 1.750")), qPrintable(head));
    const TimePlot *plot = w.timePlot();
    // The curve's highest point in the upper panel is the new reading's.
    const QRect panel(plot->mapTo(w.plotArea(), plot->panelRect(0).topLeft()), plot->panelRect(0).size());
    int top = -1;
    for (int y = panel.top(); y <= panel.bottom() && top < 0; ++y)
        for (int x = panel.left(); x <= panel.right() && top < 0; ++x)
            if (img.pixelColor(x, y) == TrendColours::x())
                top = y;
    QCOMPARE(top, plot->mapTo(w.plotArea(), QPoint(0, plot->yAt(0, 1.75))).y());
    QVERIFY(shot(w.levelView()).pixelColor(w.levelView()->pointAt(1.75, -2.0)) == TrendColours::x());
}

void TestTrendWindow::warningBesideTheHeader_data()
{
    QTest::addColumn<int>("damaged");
    QTest::addColumn<int>("width");
    QTest::newRow("one") << 1 << 1000;
    QTest::newRow("four digits") << 1200 << 1000;
    QTest::newRow("four digits, narrow") << 1200 << 700;
}

void TestTrendWindow::warningBesideTheHeader()
{
    QFETCH(int, damaged);
    QFETCH(int, width);
    RunReadings readings;
    // Sound and damaged readings in turn at 40 a second, the last one sound.
    const int total = 2 * damaged + 1;
    qint64 last = 0;
    for (int i = 0; i < total; ++i) {
        last = kStart + i * kSecond / 40;
        readings.add(reading(i, last, i % 2 ? 30000 : -1470 - i, -2000, i % 2 == 0));
    }
    TrendWindow w(readings);
    w.resize(width, 600);
    w.timePlot()->setClock([last] { return last; });
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    const int plotWidth = w.timePlot()->width();
    (void)shot(w.plotArea());
    const TimePlot *plot = w.timePlot();
    QVERIFY(!plot->warningRect().isEmpty());
    QVERIFY2(plot->headerRect(0).right() < plot->warningRect().left(),
             qPrintable(QStringLiteral("header to %1, warning from %2").arg(plot->headerRect(0).right()).arg(plot->warningRect().left())));
    QVERIFY(plot->warningRect().right() <= plot->panelRect(0).right());

    // Long statistics (many sizes of dropped blocks) wrap in their column: the plots keep their width.
    for (int size = 1; size < 15; ++size)
        for (int n = 0; n < size; ++n)
            readings.blockDropped(last, size * 1000);
    w.refreshStatistics();
    QTest::qWait(50);
    QVERIFY2(w.statistic(QStringLiteral("丢弃的非帧数据")).size() > 30, qPrintable(w.statistic(QStringLiteral("丢弃的非帧数据"))));
    QCOMPARE(w.timePlot()->width(), plotWidth);
}

void TestTrendWindow::fitsTheScreenAndKeepsTheChosenSize_data()
{
    // The offscreen platform's screen is 800 x 600.
    QTest::addColumn<QSize>("kept");   // in the settings before, invalid: none
    QTest::addColumn<QSize>("resized"); // by the user while shown, invalid: not resized
    QTest::addColumn<QSize>("keptAfter");
    QTest::newRow("default, larger than the screen") << QSize() << QSize() << QSize(1000, 620);
    QTest::newRow("kept size larger than the screen") << QSize(1200, 900) << QSize() << QSize(1200, 900);
    QTest::newRow("kept size that fits") << QSize(720, 520) << QSize() << QSize(720, 520);
    QTest::newRow("resized by the user") << QSize(1200, 900) << QSize(720, 500) << QSize(720, 500);
}

void TestTrendWindow::fitsTheScreenAndKeepsTheChosenSize()
{
    QFETCH(QSize, kept);
    QFETCH(QSize, resized);
    QFETCH(QSize, keptAfter);
    QSettings settings(QStringLiteral("tilt-console"), QStringLiteral("tilt-console"));
    settings.clear();
    if (kept.isValid())
        settings.setValue(QStringLiteral("trend/size"), kept);
    settings.sync();
    RunReadings readings;
    {
        TrendWindow w(readings);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        const QRect room = w.screen()->availableGeometry();
        QVERIFY2(room.contains(w.frameGeometry()), qPrintable(QStringLiteral("%1,%2 %3x%4").arg(w.x()).arg(w.y()).arg(w.width()).arg(w.height())));
        if (kept.isValid() && kept.width() < room.width())
            QCOMPARE(w.size(), kept);
        if (resized.isValid()) {
            w.resize(resized);
            QCOMPARE(w.size(), resized);
        }
        w.close();
    }
    settings.sync();
    QCOMPARE(settings.value(QStringLiteral("trend/size")).toSize(), keptAfter);
    // Opened again, it fits again.
    TrendWindow again(readings);
    again.show();
    QVERIFY(QTest::qWaitForWindowExposed(&again));
    QVERIFY(again.screen()->availableGeometry().contains(again.frameGeometry()));
}

void TestTrendWindow::placedClearOfTheConsole_data()
{
    // A screen's room, the console's window on it (its controls where the layout table puts
    // them, 585 x 417, a frame of 4, 28, 4, 4), the client size wanted, a place the user chose;
    // where the frame goes and how many of the console's controls it covers.
    QTest::addColumn<QRect>("room");
    QTest::addColumn<QPoint>("consoleAt");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QPoint>("chosen"); // (-1, -1): none
    QTest::addColumn<QRect>("expected"); // invalid: anywhere that covers `covered`
    QTest::addColumn<int>("covered"); // -1: not asked; -2: the fewest of any place in the room
    QTest::addColumn<QSize>("minimum"); // invalid: not to be made smaller
    const QPoint none(-1, -1);
    QTest::newRow("beside, on the right") << QRect(0, 0, 1920, 1040) << QPoint(0, 0) << QSize(1000, 620) << none
                                          << QRect(593 + 8, 0, 1008, 652) << 0 << QSize();
    QTest::newRow("below, the right too narrow") << QRect(0, 0, 1280, 1024) << QPoint(100, 0) << QSize(1000, 520) << none
                                                  << QRect(100, 449 + 8, 1008, 552) << 0 << QSize();
    QTest::newRow("on the left, the console on the right") << QRect(0, 0, 1920, 1040) << QPoint(1300, 100) << QSize(1000, 620)
                                                           << none << QRect(1300 - 8 - 1008, 100, 1008, 652) << 0 << QSize();
    QTest::newRow("moved into the room beside") << QRect(0, 0, 1920, 1040) << QPoint(0, 600) << QSize(1000, 620) << none
                                                << QRect(601, 1040 - 652, 1008, 652) << 0 << QSize();
    QTest::newRow("no room clear of it: the fewest") << QRect(0, 0, 1024, 738) << QPoint(0, 0) << QSize(1000, 620) << none
                                                     << QRect() << -2 << QSize();
    QTest::newRow("1280 x 800: the fewest") << QRect(0, 0, 1280, 770) << QPoint(0, 0) << QSize(1000, 620) << none
                                            << QRect() << -2 << QSize();
    QTest::newRow("the user's place") << QRect(0, 0, 1920, 1040) << QPoint(0, 0) << QSize(1000, 620) << QPoint(10, 20)
                                      << QRect(10, 20, 1008, 652) << -1 << QSize();
    QTest::newRow("the user's place, partly off the screen") << QRect(0, 0, 1366, 728) << QPoint(0, 0) << QSize(1000, 620)
                                                             << QPoint(900, 500) << QRect(1366 - 1008, 728 - 652, 1008, 652) << -1 << QSize();
    QTest::newRow("narrower, to stay clear beside it") << QRect(0, 0, 1280, 1024) << QPoint(0, 0) << QSize(1000, 620) << none
                                                     << QRect(601, 0, 679, 652) << 0 << QSize(600, 400);
    QTest::newRow("lower, to stay clear below it") << QRect(0, 0, 800, 1024) << QPoint(0, 0) << QSize(780, 620) << none
                                                 << QRect(0, 457, 788, 567) << 0 << QSize(600, 400);
    QTest::newRow("larger than the room: shrunk into it") << QRect(0, 40, 1093, 574) << QPoint(0, 40) << QSize(1000, 620)
                                                          << none << QRect() << -1 << QSize();
}

void TestTrendWindow::placedClearOfTheConsole()
{
    QFETCH(QRect, room);
    QFETCH(QPoint, consoleAt);
    QFETCH(QSize, size);
    QFETCH(QPoint, chosen);
    QFETCH(QRect, expected);
    QFETCH(int, covered);
    QFETCH(QSize, minimum);
    Placement p;
    p.minimum = minimum;
    p.room = room;
    p.frame = QMargins(4, 28, 4, 4);
    p.size = size;
    if (chosen != QPoint(-1, -1))
        p.chosen = chosen;
    const QPoint client = consoleAt + QPoint(4, 28);
    p.console = QRect(consoleAt, QSize(585 + 8, 417 + 32));
    for (const ControlSpec &c : layoutTable())
        p.controls.append(QRect(client + QPoint(twipsToPixels(c.left), twipsToPixels(c.top)),
                                QSize(twipsToPixels(c.width), twipsToPixels(c.height))));
    const QRect frame = placeWindow(p);
    QVERIFY2(room.contains(frame), qPrintable(QStringLiteral("%1,%2 %3x%4").arg(frame.x()).arg(frame.y()).arg(frame.width()).arg(frame.height())));
    if (expected.isValid())
        QCOMPARE(frame, expected);
    if (covered == -2) {
        // Every place of the frame's size in the room, one pixel apart.
        covered = int(p.controls.size());
        for (int y = room.top(); y + frame.height() - 1 <= room.bottom(); ++y)
            for (int x = room.left(); x + frame.width() - 1 <= room.right(); ++x)
                covered = std::min(covered, controlsCovered(QRect(QPoint(x, y), frame.size()), p.controls));
    }
    if (covered >= 0)
        QCOMPARE(controlsCovered(frame, p.controls), covered);
}

void TestTrendWindow::alarmHeaderSaysWhatStandsNow_data()
{
    // The state shown (a raised one until 确认), the state that stands now, and the change: the
    // header and the change line as the panel writes them.
    using monitor::State;
    QTest::addColumn<int>("shown");
    QTest::addColumn<int>("live");
    QTest::addColumn<bool>("unacknowledged");
    QTest::addColumn<double>("tilt");
    QTest::addColumn<QString>("header");
    QTest::addColumn<QString>("direction"); // empty: none written
    QTest::newRow("alarm, unacknowledged, no data now")
        << int(State::Alarm) << int(State::Silent) << true << 0.0 << QStringLiteral("报警 (未确认)，现为 无数据") << QString();
    QTest::newRow("alarm standing") << int(State::Alarm) << int(State::Alarm) << true << 2.5
                                    << QStringLiteral("报警 (未确认)") << QStringLiteral("方向 30.0°");
    QTest::newRow("alarm, back to normal") << int(State::Alarm) << int(State::Normal) << true << 0.2
                                           << QStringLiteral("报警 (未确认)，现为 正常") << QStringLiteral("方向 30.0°");
    QTest::newRow("normal, no change") << int(State::Normal) << int(State::Normal) << false << 0.0
                                       << QStringLiteral("正常") << QString();
    QTest::newRow("a change below the shown digits") << int(State::Normal) << int(State::Normal) << false << 0.0004
                                                     << QStringLiteral("正常") << QString();
}

void TestTrendWindow::alarmHeaderSaysWhatStandsNow()
{
    QFETCH(int, shown);
    QFETCH(int, live);
    QFETCH(bool, unacknowledged);
    QFETCH(double, tilt);
    QFETCH(QString, header);
    QFETCH(QString, direction);
    monitor::AlarmMonitor::Status s;
    s.shown = monitor::State(shown);
    s.live = monitor::State(live);
    s.unacknowledged = unacknowledged;
    s.hasReading = true;
    s.change.tilt = tilt;
    s.change.dx = tilt;
    s.change.direction = 30.0;
    QCOMPARE(stateText(s), header);
    const QString change = changeText(s);
    if (direction.isEmpty())
        QVERIFY2(!change.contains(QStringLiteral("方向")), qPrintable(change));
    else
        QVERIFY2(change.endsWith(direction), qPrintable(change));
}

void TestTrendWindow::qtDialogsInChinese()
{
    // The save dialog's buttons and its "replace?" question are Qt's own texts.
    QVERIFY(!installQtTranslations().isEmpty());
    QCOMPARE(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral("取消"));
    const char *replace = "%1 already exists.\nDo you want to replace it?";
    const QString question = QCoreApplication::translate("QFileDialog", replace);
    QVERIFY2(question != QLatin1String(replace) && question.contains(QStringLiteral("%1")), qPrintable(question));
}

void TestTrendWindow::changeFromTheReference()
{
    // A sensor near X 5°, Y -2° whose X creeps up 0.6° in 30 s; its reference (5, -2) and levels
    // on ΔX and on the resultant in the monitoring file.
    {
        QFile f(m_home->configDir() + QStringLiteral("/monitor.ini"));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("[sensor COM1 2]\nreference = 5.0000, -2.0000\nx.warning = 0.3\ntilt.alarm = 0.5\n");
    }
    ConsoleAlarms alarms(m_home->path(), m_home->configDir() + QStringLiteral("/monitor.ini"));
    QVERIFY2(alarms.settingsError().isEmpty(), qPrintable(alarms.settingsError()));
    RunReadings readings;
    for (int i = 0; i < 600; ++i)
        readings.add(reading(i, kStart + i * kSecond / 20, std::int16_t(5000 + i), -2000));
    TrendWindow w(readings);
    w.resize(1000, 700);
    w.timePlot()->setClock([] { return lastNs(); });
    std::optional<monitor::ReferenceAngles> reference = alarms.settings().configFor(alarms.keyFor(2)).reference;
    QVERIFY(reference);
    w.setChangeBasis([&] { return ChangeBasis{reference, monitor::Resultant::Sine}; });
    AlarmPanel panel(alarms, [] { return std::uint8_t(2); }, w.timePlot());
    // The rules know a sensor from its first reading on.
    alarms.take(toReading(readings.store().latest()));
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    TimePlot *plot = w.timePlot();

    // As measured: two panels on the angles.
    shot(plot);
    QCOMPARE(plot->panelCount(), 2);
    QVERIFY(plot->shownRange(0).first > 4 && plot->shownRange(0).second >= 5.599);

    // The change: ΔX from 0 to 0.6 on its own scale, ΔY flat at 0, the resultant in a third
    // panel with the direction of the latest (along +X: 0°), the levels where the file says.
    w.setView(TrendView::Change);
    QImage img = shot(plot);
    QCOMPARE(plot->panelCount(), 3);
    QVERIFY(w.viewNote().isEmpty());
    const auto [lo, hi] = plot->shownRange(0);
    QVERIFY2(lo <= 0 && lo > -0.2 && hi >= 0.599 && hi < 1, qPrintable(QStringLiteral("%1 .. %2").arg(lo).arg(hi)));
    QVERIFY2(plot->header(0).startsWith(QStringLiteral("ΔX（°）  最新 0.599")), qPrintable(plot->header(0)));
    QVERIFY2(plot->header(2).contains(QStringLiteral("最新 0.599  方向 0.0°")), qPrintable(plot->header(2)));
    const int last = plot->xAt(lastNs());
    QVERIFY(near(img, {last, plot->yAt(0, 0.599)}, TrendColours::x()));
    QVERIFY(near(img, {last, plot->yAt(1, 0.0)}, TrendColours::y()));
    QVERIFY(near(img, {last, plot->yAt(2, 0.599)}, TrendColours::tilt()));
    // The level follows: the latest at ΔX 0.599, ΔY 0 about its centre, not at its edge.
    const QImage level = shot(w.levelView());
    QVERIFY(near(level, w.levelView()->pointAt(0.599, 0.0), TrendColours::x(), 2));
    // The level lines are drawn over the plot, so they are looked for in the window's picture.
    img = shot(&w);
    const QPoint origin = plot->mapTo(&w, QPoint(0, 0));
    const auto lineOn = [&](int panel, double degrees, const QColor &colour) {
        const QRect r = plot->panelRect(panel).translated(origin);
        return countColour(img, QRect(r.left(), r.top() + plot->yAt(panel, degrees) - plot->panelRect(panel).top(), r.width(), 1), colour) > r.width() / 4;
    };
    QVERIFY(lineOn(0, 0.3, AlarmPanel::stateColour(monitor::State::Warning)));
    QVERIFY(lineOn(2, 0.5, AlarmPanel::stateColour(monitor::State::Alarm)));

    // Without a reference: the angles as measured and their resultant, said in the window and
    // in the panels' titles.
    reference.reset();
    w.setView(TrendView::Measured);
    w.setView(TrendView::Change);
    shot(plot);
    QVERIFY(!w.viewNote().isEmpty());
    QVERIFY2(plot->header(0).startsWith(QStringLiteral("X（°，未设基准）")), qPrintable(plot->header(0)));
    QVERIFY(plot->shownRange(0).first > 4);
    QVERIFY(plot->shownRange(2).first > 5);
}

void TestTrendWindow::referenceChecks_data()
{
    // 设为基准 over the last 10 s of readings whose X steps by `stepMilli` each, and 输入基准 of
    // typed angles: what the panel is told.
    QTest::addColumn<int>("stepMilli");
    QTest::addColumn<double>("typedX");
    QTest::addColumn<QString>("fromRecent"); // the start of the error or the oddity; "" for none
    QTest::addColumn<QString>("typed");
    QTest::newRow("a still sensor, a reference it can report") << 1 << 12.5 << "" << "";
    QTest::newRow("a spread of 1.5°: set, and said") << 500 << -32.767 << "基准已设，但这 10 个读数的离散较大（X 1.514°" << "";
    QTest::newRow("a typed angle beyond what the sensor reports") << 1 << -40.5 << "" << "基准未设：-40.5°、0° 超出传感器能报的 ±32.767°";
}

void TestTrendWindow::referenceChecks()
{
    QFETCH(int, stepMilli);
    QFETCH(double, typedX);
    QFETCH(QString, fromRecent);
    QFETCH(QString, typed);
    const QString ini = m_home->configDir() + QStringLiteral("/monitor.ini");
    ConsoleAlarms alarms(m_home->path(), ini);
    const qint64 now = monotonicNowNs();
    for (int i = 0; i < 10; ++i) {
        Reading r = reading(i, now - (10 - i) * kSecond / 2, std::int16_t(1000 + i * stepMilli), -500);
        r.address = 2;
        alarms.take(r);
    }
    QString odd;
    const QString error = alarms.setReferenceFromRecent(2, 10, &odd);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QVERIFY2(fromRecent.isEmpty() ? odd.isEmpty() : odd.startsWith(fromRecent), qPrintable(odd));
    QVERIFY(alarms.settings().configFor(alarms.keyFor(2)).reference);
    const QString typedError = alarms.setReferenceTyped(2, typedX, 0);
    QVERIFY2(typed.isEmpty() ? typedError.isEmpty() : typedError == typed, qPrintable(typedError));
    QCOMPARE(alarms.settings().configFor(alarms.keyFor(2)).reference->x == typedX, typed.isEmpty());
}

QTEST_MAIN(TestTrendWindow)
#include "tst_trendwindow.moc"
