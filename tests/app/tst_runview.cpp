// The trend window on kept files, offscreen: the console's --view with and without a window,
// zoom, pan and the whole run by the mouse, the statistics and the export of the span shown,
// the reading under the pointer, a load cancelled, a file followed, and "打开记录…" in the
// live trend window.
#include <QtTest>

#include "app/runview.h"
#include "app/trendplots.h"
#include "app/trendwindow.h"
#include "readings/axisticks.h"
#include "log/measurementlog.h"
#include "monitor/modbusranges.h"
#include "protocol/measurement.h"
#include "tests/fixtures/fifo.h"
#include "tests/fixtures/testhome.h"

#include <QLabel>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>

using namespace tilt;

namespace {

// `minutes` whole minutes of `perMinute` readings from 03:17 on, X rising by 1 millidegree a
// reading, through the console's own log writer.
void writeLog(const QString &path, int minutes, int perMinute, int from = 17)
{
    // QVERIFY in a helper that returns void only leaves the helper: the failure is recorded, but
    // the calling test goes on to its next line. The minute is built as from + m in two digits, so
    // from + minutes may not exceed 60.
    const QFileInfo info(path);
    MeasurementLog log(info.absolutePath(), info.fileName());
    // An existing file is appended to, which lets followsGrowingLog write the same log in two
    // calls. X starts again at 0 with each call, and its cast to 16 bits wraps past 32767, that is
    // past 32.767 degrees.
    if (!QFileInfo::exists(path))
        QVERIFY(log.create());
    for (int m = 0; m < minutes; ++m)
        for (int i = 0; i < perMinute; ++i)
            QVERIFY(log.append(QString::fromStdString(angleText(std::int16_t(m * perMinute + i))), QStringLiteral("-1.000"),
                               QStringLiteral("2026/12/24"), QStringLiteral("03:%1").arg(from + m, 2, 10, QLatin1Char('0'))));
    // The readings must be drained successfully before the log is closed, because the tests count
    // on an exact number of records in the file.
    QVERIFY(log.drain());
    log.close();
}

// Takes a fraction of the first panel's width, at half its height, and gives a point in widget
// coordinates. The panel must already have its final size, so the mouse tests wait for the window
// to be exposed first.
QPoint plotPoint(RunPlot *plot, double fraction)
{
    const QRect r = plot->panelRect(0);
    return QPoint(r.left() + int(fraction * r.width()), r.center().y());
}

// Sends one wheel step straight to the widget; a delta of 120 is one notch of an ordinary wheel.
// sendEvent returns after the event is handled, so the caller can check the new span at once.
void sendWheel(QWidget *w, QPoint at, int delta)
{
    QWheelEvent e(at, w->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(w, &e);
}

} // namespace

// Qt Test runs the private slots in the order they are declared, calling a test's _data slot
// before it. The tests share the home, the folder and the log below. A monitor.ini in that home
// changes how a log is judged, so the two tests that write one also remove it.
class TestRunView : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void commandLine_data();
    void commandLine();
    void batchOutputs_data();
    void batchOutputs();
    void zoomPanWhole();
    void statisticsAndExportOfSpan();
    void pointedReading();
    void marksOfThePicture();
    void spanAndZone_data();
    void spanAndZone();
    void loadCancelled();
    void followsGrowingLog();
    void openedFromTrendWindow();
    void dateFormChosenInWindow();
    void alarmEventsOfTheRun();
    void aModbusSensorByItsRange();

private:
    // Holds the configDir() in which the alarm tests place monitor.ini for the window to find.
    // commandLine checks that a --view run leaves its top level as it was.
    test::TestHome m_home;
    // Shared by the tests that write logs of their own, so the file names in it must differ:
    // big.txt, ambiguous.txt, the working log and its archive. The folder and its contents go when
    // the test object is destroyed.
    QTemporaryDir m_dir;
    // Path of the log of 1800 readings, set by initTestCase. Other tests only read this file;
    // their record numbers, times and X values are worked out from it.
    QString m_log;
};

void TestRunView::initTestCase()
{
    // A failure in initTestCase makes Qt Test skip the other tests, so none of them runs on a
    // missing folder or log.
    QVERIFY(m_dir.isValid());
    // Minute 03.20 in this name keeps it apart from the archive 03.19 that followsGrowingLog
    // creates in the same folder.
    m_log = m_dir.filePath(QStringLiteral("倾角数据记录 2026-12-24 03.20.txt"));
    // Three minutes of 600 readings cover 03:17 to 03:19 with X from 0.000 to 1.799. The log keeps
    // only minutes, so the reader spreads each 600 over their minute, 0.1 s apart from 0.05 s on.
    // Record 1001 is thus number 401 of minute 03:18, at 40.05 s, with X = 1.000.
    writeLog(m_log, 3, 600);
}

void TestRunView::commandLine_data()
{
    // $LOG, $OUT and $NOTES stand for paths that exist only while a row runs; commandLine puts
    // them in. Expected messages are regular expressions, hence the escaped brackets.
    QTest::addColumn<QStringList>("args");
    // The rows expect 0 for success, 1 when a file or locale named on a sound command line cannot
    // be used, and 2 when the options themselves or the map given to --modbus are wrong.
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("err"); // a pattern of the one line on standard error; empty: none
    // True expects both run.png and run.csv, false expects that run.png was not written.
    QTest::addColumn<bool>("pictures");

    QTest::newRow("picture and CSV") << QStringList{"--view", "$LOG", "--png", "$OUT/run.png", "--csv", "$OUT/run.csv"} << 0
                                     << QString() << true;
    // The message gives the bare file name, not the path that was passed; the anchored match in
    // commandLine would fail on a longer one.
    QTest::newRow("missing file") << QStringList{"--view", "$OUT/missing.txt", "--png", "$OUT/run.png"} << 1
                                  << QStringLiteral("tilt-console: missing.txt: 文件不存在") << false;
    QTest::newRow("not a record file") << QStringList{"--view", "$NOTES", "--png", "$OUT/run.png"} << 1
                                       << QStringLiteral("tilt-console: notes.txt: .*不是记录文件.*") << false;
    QTest::newRow("a folder") << QStringList{"--view", "$OUT", "--png", "$OUT/run.png"} << 1
                              << QStringLiteral("tilt-console: .*是文件夹.*") << false;
    QTest::newRow("unknown locale") << QStringList{"--view", "$LOG", "--locale", "xx_nowhere", "--png", "$OUT/run.png"} << 1
                                    << QStringLiteral("tilt-console: unknown locale .*") << false;
    // The parent folder does not exist, so the log loads but the picture cannot be created.
    QTest::newRow("picture unwritable") << QStringList{"--view", "$LOG", "--png", "$OUT/no/such/folder/run.png"} << 1
                                        << QStringLiteral("tilt-console: .*run.png: .*") << false;
    QTest::newRow("--png without --view") << QStringList{"--png", "$OUT/run.png"} << 2
                                          << QStringLiteral("tilt-console: option '--png' needs --view FILE... \\(see --help\\)") << false;
    QTest::newRow("--modbus without --view") << QStringList{"--modbus", "$NOTES"} << 2
                                             << QStringLiteral("tilt-console: option '--modbus' needs --view FILE... \\(see --help\\)") << false;
    // The log is good here, yet a map that does not parse ends the run with status 2 and no
    // picture. The message carries the line number and the text found there.
    QTest::newRow("a map that is none") << QStringList{"--view", "$LOG", "--modbus", "$NOTES", "--png", "$OUT/run.png"} << 2
                                        << QStringLiteral("tilt-console: --modbus: .*notes.txt: line 1: expected key = value, got 'not a log'") << false;
    // The word after --view is itself an option and must not be taken for a file name.
    QTest::newRow("--view without a file") << QStringList{"--view", "--png", "$OUT/run.png"} << 2
                                           << QStringLiteral("tilt-console: option '--view' needs a file \\(see --help\\)") << false;
}

void TestRunView::commandLine()
{
    QFETCH(QStringList, args);
    QFETCH(int, status);
    QFETCH(QString, err);
    QFETCH(bool, pictures);

    // A new folder for each row, so a run.png from an earlier row cannot satisfy or upset the
    // checks of this one.
    QTemporaryDir out;
    const QString notes = out.filePath(QStringLiteral("notes.txt"));
    {
        // The inner block closes the file at its end, which flushes the text to disk before the
        // console is started on it.
        QFile f(notes);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("not a log\n");
    }
    for (QString &a : args)
        a.replace(QLatin1String("$LOG"), m_log).replace(QLatin1String("$OUT"), out.path()).replace(QLatin1String("$NOTES"), notes);
    // Taken before the start and compared after it. Hidden entries count too, but the listing
    // covers only the top level of the home.
    const QStringList homeBefore = QDir(m_home.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);

    QProcess p;
    // The variables are removed from a copy given to the child process; the test's own environment
    // stays as it is.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("QT_QPA_PLATFORM")); // the program chooses offscreen itself
    env.remove(QStringLiteral("DISPLAY"));
    p.setProcessEnvironment(env);
    p.start(test::binDir() + QStringLiteral("/tilt-console"), args);
    // Also returns false when the program could not be started, so a missing binary fails here and
    // not in a later comparison.
    QVERIFY(p.waitForFinished(60000));
    const QString stdErr = QString::fromUtf8(p.readAllStandardError());
    // Checked before the exit code, which means something only after a normal exit.
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), status);
    // The pattern is anchored at both ends with one newline added, and a dot does not match a
    // newline. Standard error must therefore be exactly one line; a stray warning before or after
    // it fails the row.
    if (err.isEmpty())
        QCOMPARE(stdErr, QString());
    else
        QVERIFY2(QRegularExpression(QRegularExpression::anchoredPattern(err + u'\n')).match(stdErr).hasMatch(), qPrintable(stdErr));
    // No working log, no settings: the home is as it was.
    QCOMPARE(QDir(m_home.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), homeBefore);
    if (!pictures) {
        QVERIFY(!QFile::exists(out.filePath(QStringLiteral("run.png"))));
        return;
    }
    const QImage image(out.filePath(QStringLiteral("run.png")));
    QVERIFY(!image.isNull());
    QVERIFY(image.width() > 400 && image.height() > 300);
    QFile csv(out.filePath(QStringLiteral("run.csv")));
    QVERIFY(csv.open(QIODevice::ReadOnly));
    const QList<QByteArray> rows = csv.readAll().split('\n');
    QCOMPARE(rows.size(), 1 + 1800 + 1); // the header, every reading, the end of the last line
    // The first of 600 readings in a minute lies half a step of 0.1 s into it, hence 00.050.
    QVERIFY(rows[1].startsWith("2026-12-24T03:17:00.050"));
}

void TestRunView::batchOutputs_data()
{
    // Differs from commandLine_data in that these patterns contain the closing newline themselves,
    // and that standard output and the picture's size are checked as well.
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("err"); // a pattern of standard error; empty: nothing there
    QTest::addColumn<int>("rowsOut"); // CSV rows on standard output after the header; -1: none
    QTest::addColumn<QSize>("picture"); // run.png's size; invalid: none written

    QTest::newRow("--csv - to standard output") << QStringList{"--view", "$LOG", "--csv", "-"} << 0 << QString() << 1800 << QSize();
    QTest::newRow("--csv /dev/stdout") << QStringList{"--view", "$LOG", "--csv", "/dev/stdout"} << 0 << QString() << 1800 << QSize();
    // run.x would be written twice, so the run is refused before either output exists: a row count
    // of -1 and an invalid size require that nothing was written.
    QTest::newRow("the same file for both") << QStringList{"--view", "$LOG", "--png", "$OUT/run.x", "--csv", "$OUT/run.x"} << 2
                                            << QStringLiteral("tilt-console: --png and --csv name the same file .*run.x'\n") << -1 << QSize();
    // $BASE is the last part of $OUT, so with /tmp/abc the second path is /tmp/abc/../abc/run.x.
    // The strings differ but the file is the same, so comparing the text of the options would not
    // be enough.
    QTest::newRow("the same file by another path")
        << QStringList{"--view", "$LOG", "--png", "$OUT/run.x", "--csv", "$OUT/../$BASE/run.x"} << 2
        << QStringLiteral("tilt-console: --png and --csv name the same file .*\n") << -1 << QSize();
    QTest::newRow("an empty log alone") << QStringList{"--view", "$EMPTY", "--png", "$OUT/run.png"} << 1
                                        << QStringLiteral("tilt-console: empty.txt: 没有读数\n") << -1 << QSize();
    // An empty log fails the run only when it is alone. Beside a log with readings it adds no
    // rows, and nothing is said on standard error.
    QTest::newRow("an empty log among others") << QStringList{"--view", "$EMPTY", "$LOG", "--csv", "-"} << 0 << QString() << 1800 << QSize();
    QTest::newRow("--size") << QStringList{"--view", "$LOG", "--png", "$OUT/run.png", "--size", "800x500"} << 0 << QString() << -1
                            << QSize(800, 500);
    // 80x50 is well formed but below the lower limit of 640x400, while the next row's 800x500x2
    // does not parse as a size.
    QTest::newRow("--size too small") << QStringList{"--view", "$LOG", "--png", "$OUT/run.png", "--size", "80x50"} << 2
                                      << QStringLiteral("tilt-console: option '--size' takes WIDTHxHEIGHT in pixels, from 640x400 to 10000x10000, not '80x50'\n")
                                      << -1 << QSize();
    QTest::newRow("--size not a size") << QStringList{"--view", "$LOG", "--png", "$OUT/run.png", "--size", "800x500x2"} << 2
                                       << QStringLiteral("tilt-console: option '--size' takes .*\n") << -1 << QSize();
    QTest::newRow("--size without --png") << QStringList{"--view", "$LOG", "--csv", "-", "--size", "800x500"} << 2
                                          << QStringLiteral("tilt-console: option '--size' needs --png OUT.png \\(see --help\\)\n") << -1 << QSize();
    // Opening a named pipe for reading normally blocks until a writer comes. None comes here, so
    // the console must look at the kind of file before it opens it, or the run would hang until
    // the timeout.
    QTest::newRow("a pipe") << QStringList{"--view", "$FIFO", "--png", "$OUT/run.png"} << 1
                            << QStringLiteral("tilt-console: pipe: 不是普通文件（管道、设备或套接字）\n") << -1 << QSize();
}

void TestRunView::batchOutputs()
{
    QFETCH(QStringList, args);
    QFETCH(int, status);
    QFETCH(QString, err);
    QFETCH(int, rowsOut);
    QFETCH(QSize, picture);

    QTemporaryDir out;
    const QString empty = out.filePath(QStringLiteral("empty.txt"));
    // The temporary QFile creates the file with no bytes and closes it at the end of the
    // statement. It is made for every row, so the folder listing below always expects it.
    QVERIFY(QFile(empty).open(QIODevice::WriteOnly));
    const QString fifo = out.filePath(QStringLiteral("pipe"));
    // The pipe is made only for the row that names it. Where that fails, QSKIP leaves out this row
    // and the others still run.
    if (args.contains(QStringLiteral("$FIFO")) && !test::makeFifo(fifo))
        QSKIP("no named pipes here");
    for (QString &a : args)
        a.replace(QLatin1String("$LOG"), m_log).replace(QLatin1String("$OUT"), out.path())
            .replace(QLatin1String("$BASE"), QFileInfo(out.path()).fileName())
            .replace(QLatin1String("$EMPTY"), empty).replace(QLatin1String("$FIFO"), fifo);
    QProcess p;
    // -platform is an option Qt takes out of the arguments itself, so the console's own parser is
    // not tested with it. The two words are added after the placeholders are filled in.
    p.start(test::binDir() + QStringLiteral("/tilt-console"), args << QStringLiteral("-platform") << QStringLiteral("offscreen"));
    QVERIFY(p.waitForFinished(60000));
    const QString stdErr = QString::fromUtf8(p.readAllStandardError());
    QCOMPARE(p.exitCode(), status);
    if (err.isEmpty())
        QCOMPARE(stdErr, QString());
    else
        QVERIFY2(QRegularExpression(QRegularExpression::anchoredPattern(err)).match(stdErr).hasMatch(), qPrintable(stdErr));
    const QByteArray stdOut = p.readAllStandardOutput();
    if (picture.isValid())
        QCOMPARE(QImage(out.filePath(QStringLiteral("run.png"))).size(), picture);
    // Without rows, standard output must be empty and the folder must hold exactly the files
    // expected, so a half-written output is noticed. The listing takes regular files only, which
    // leaves the pipe out, and is sorted by name to match the list.
    if (rowsOut < 0) {
        QCOMPARE(stdOut, QByteArray());
        QStringList expected{QStringLiteral("empty.txt")};
        if (picture.isValid())
            expected.append(QStringLiteral("run.png"));
        QCOMPARE(QDir(out.path()).entryList(QDir::Files, QDir::Name), expected);
        return;
    }
    const QList<QByteArray> rows = stdOut.split('\n');
    // Splitting at newlines gives the header, the rows and an empty piece after the last newline:
    // 1802 pieces for 1800 readings.
    QCOMPARE(rows.size(), 1 + rowsOut + 1);
    // Lines end in CR LF and the split removes only the LF, so the CR is still there to compare.
    QCOMPARE(rows.front(), QByteArray("time,record,address,x_deg,y_deg,raw_x,raw_y,checksum_ok,temperature_c\r"));
    QVERIFY(rows[1].startsWith("2026-12-24T03:17:00.050"));
}

void TestRunView::zoomPanWhole()
{
    RunViewWindow w;
    // openNow loads before it returns, so run() and plot() can be used on the next lines without
    // waiting for a signal.
    QVERIFY(w.openNow({m_log}, nullptr));
    w.show();
    // The pixel positions below come from panelRect, which needs the shown window's layout.
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    RunPlot *plot = w.plot();
    const qint64 first = w.run()->firstNs(), last = w.run()->lastNs();
    QCOMPARE(plot->span().t0(), first);
    QCOMPARE(plot->span().t1(), last);

    // The wheel zooms about the pointer: the instant under it stays where it was.
    const QPoint at = plotPoint(plot, 0.25);
    // Read before the wheel event, since the zoom changes which instant a pixel stands for.
    const qint64 under = plot->nsAt(at.x());
    sendWheel(plot, at, 120);
    QVERIFY(plot->span().width() < last - first);
    // The position is a whole pixel, so the instant may be off by the time one pixel covers. The
    // extra 1 ns allows for the integer division rounding down.
    QVERIFY(qAbs(plot->nsAt(at.x()) - under) <= plot->span().width() / plot->panelRect(0).width() + 1);

    // A dragged span is shown.
    const QPoint a = plotPoint(plot, 0.4), b = plotPoint(plot, 0.6);
    // Both ends are turned into times before the drag; afterwards the same pixels would give times
    // of the new span.
    const qint64 ta = plot->nsAt(a.x()), tb = plot->nsAt(b.x());
    QTest::mousePress(plot, Qt::LeftButton, Qt::NoModifier, a);
    QTest::mouseMove(plot, b);
    QTest::mouseRelease(plot, Qt::LeftButton, Qt::NoModifier, b);
    QCOMPARE(plot->span().t0(), ta);
    QCOMPARE(plot->span().t1(), tb);

    // A drag with the right button pans: the width stays, the view goes later.
    const qint64 width = plot->span().width();
    // Dragging left from 0.6 to 0.4 pulls later readings into view, so t0 grows. The run has room
    // for it, because the span dragged out above ends well before the last reading.
    QTest::mousePress(plot, Qt::RightButton, Qt::NoModifier, plotPoint(plot, 0.6));
    QTest::mouseMove(plot, plotPoint(plot, 0.4));
    QTest::mouseRelease(plot, Qt::RightButton, Qt::NoModifier, plotPoint(plot, 0.4));
    QCOMPARE(plot->span().width(), width);
    QVERIFY(plot->span().t0() > ta);

    // Never past the run's ends; Home (and a double click) shows the whole run again.
    for (int i = 0; i < 50; ++i)
        QTest::keyClick(plot, Qt::Key_Right);
    // Fifty key presses would carry the span far past the end; it has to stop with its right edge
    // exactly on the last reading.
    QCOMPARE(plot->span().t1(), last);
    QTest::keyClick(plot, Qt::Key_Home);
    QVERIFY(plot->span().isWhole());
    // Home has just restored the whole run, so without this zoom the check after the double click
    // would pass even if the double click did nothing.
    QTest::keyClick(plot, Qt::Key_Plus);
    QTest::mouseDClick(plot, Qt::LeftButton, Qt::NoModifier, plotPoint(plot, 0.5));
    QVERIFY(plot->span().isWhole());
}

void TestRunView::statisticsAndExportOfSpan()
{
    RunViewWindow w;
    QVERIFY(w.openNow({m_log}, nullptr));
    w.show();
    // The middle minute: readings 600 to 1199, X from 0.600 to 1.199.
    std::vector<ReplaySample> s;
    // The range is half open and counts from 0: indices 600 to 1199 are the records numbered 601
    // to 1200.
    QVERIFY(w.run()->readSamples(0, 600, 1200, s));
    // Both ends of the span belong to it. If the end were left out, the count below would be 599.
    w.plot()->setSpan(s.front().ns, s.back().ns);
    // The statistics follow a change of span with a delay, so the first one is waited for; the
    // values after it are then read directly.
    QTRY_COMPARE(w.statistic(QStringLiteral("读数")), QStringLiteral("600"));
    // X of a record is its index in thousandths, so record 601 holds 0.600. The number is
    // formatted with the system locale, as the window does, so the test also holds where the
    // decimal sign is a comma.
    QCOMPARE(w.statistic(QStringLiteral("X 最小")), QStringLiteral("%1°（记录 601，03:18）").arg(QLocale::system().toString(0.6, 'f', 3)));
    QCOMPARE(w.statistic(QStringLiteral("X 最大")), QStringLiteral("%1°（记录 1200，03:18）").arg(QLocale::system().toString(1.199, 'f', 3)));
    // Y is -1.000 in each reading, so its standard deviation is exactly zero, shown to four
    // places.
    QCOMPARE(w.statistic(QStringLiteral("Y 标准差")), QStringLiteral("%1°").arg(QLocale::system().toString(0.0, 'f', 4)));

    QTemporaryDir out;
    QVERIFY(w.exportCsvTo(out.filePath(QStringLiteral("span.csv"))));
    QFile csv(out.filePath(QStringLiteral("span.csv")));
    QVERIFY(csv.open(QIODevice::ReadOnly));
    const QList<QByteArray> rows = csv.readAll().split('\n');
    QCOMPARE(rows.size(), 1 + 600 + 1);
    // The fields are record, address, X, Y, the two raw words and the checksum flag. Unlike the
    // statistics, the CSV keeps the decimal point whatever the locale.
    QVERIFY(rows[1].contains(",601,,0.600,-1.000,,,1")); // a log holds no address nor raw words
    QVERIFY(w.savePictureTo(out.filePath(QStringLiteral("span.png"))));
    QCOMPARE(QImage(out.filePath(QStringLiteral("span.png"))).size(), w.plotArea()->size());
    // Every row of the statistics and the events whole in the picture, none cut to fit.
    for (const QLabel *label : w.plotArea()->findChildren<QLabel *>())
        QVERIFY2(label->text().isEmpty() || label->height() >= label->sizeHint().height(), qPrintable(label->text()));
    // A file that cannot be written is said so, and nothing is left behind.
    QVERIFY(!w.exportCsvTo(out.filePath(QStringLiteral("no/such/span.csv"))));
    QVERIFY(w.message().startsWith(QStringLiteral("导出失败")));
}

void TestRunView::pointedReading()
{
    RunViewWindow w;
    QVERIFY(w.openNow({m_log}, nullptr));
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    RunPlot *plot = w.plot();
    std::vector<ReplaySample> s;
    QVERIFY(w.run()->readSamples(0, 1000, 1001, s));
    // Four seconds around index 1000 hold about 40 readings 0.1 s apart, so neighbours are several
    // pixels from each other and the pointer can meet one record. Over the whole run of 179.9 s
    // they would crowd together.
    plot->setSpan(s.front().ns - 2'000'000'000, s.front().ns + 2'000'000'000);
    const QPoint at(plot->xAt(s.front().ns), plot->panelRect(0).center().y());
    // The move is built by hand with no button held and sent to the plot, so it does not depend on
    // where the real pointer is.
    QMouseEvent move(QEvent::MouseMove, at, plot->mapToGlobal(at), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(plot, &move);
    // The record number and the minute as the log wrote it; the place in the minute marked as spread.
    QVERIFY2(w.pointedText().startsWith(QStringLiteral("记录 1001，2026-12-24 03:18（日志只记到分钟")), qPrintable(w.pointedText()));
}

void TestRunView::marksOfThePicture()
{
    // Damaged frames at the curve's own values: small crosses under the curve, which stays
    // green; events a second apart on a span of an hour: a few marks with their counts.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("damaged.csv"));
    {
        // One reading a second for an hour, with constant X and Y. Rows with even i have checksum
        // 0, so half the frames are damaged and their crosses fall right on the curve.
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        QByteArray rows = "time,record,address,x_deg,y_deg,raw_x,raw_y,checksum_ok\r\n";
        const QDateTime t0(QDate(2026, 12, 24), QTime(3, 0), QTimeZone(0));
        for (int i = 0; i < 3600; ++i)
            rows += isoTimeWithOffset(t0.addSecs(i)).toUtf8() + "," + QByteArray::number(i + 1) + ",2,0.500,0.250,1,1," + (i % 2 ? "1" : "0") + "\r\n";
        f.write(rows);
    }
    RunViewWindow w;
    QVERIFY(w.openNow({path}, nullptr));
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    const QImage image = w.plot()->grab().toImage();
    // Panel 1 is the one drawn in the Y colour. The loops stay one pixel inside its frame.
    const QRect panel = w.plot()->panelRect(1);
    int green = 0;
    for (int x = panel.left() + 1; x < panel.right(); ++x)
        for (int y = panel.top() + 1; y < panel.bottom(); ++y)
            if (image.pixelColor(x, y) == TrendColours::y()) {
                // A pixel column counts once, at its first pixel of the exact curve colour, so
                // green is the number of columns in which the curve can be seen. More than nine
                // tenths of the width must show it, even with a cross on every other reading.
                ++green;
                break;
            }
    QVERIFY2(green > panel.width() * 9 / 10, qPrintable(QString::number(green)));

    std::vector<std::pair<qint64, QColor>> marks;
    for (int i = 0; i < 213; ++i)
        marks.emplace_back(qint64(i) * 1'000'000'000, i == 100 ? QColor(220, 0, 0) : QColor(230, 140, 0));
    // The last argument maps time to pixels, here 5 s to a pixel. The 213 events at seconds 0 to
    // 212 therefore fall on pixels 0 to 42, too close together for a mark each.
    const std::vector<MarkGroup> groups = markGroups(marks, 0, 3600'000'000'000, [](qint64 ns) { return int(ns / 5'000'000'000); });
    int counted = 0;
    for (const MarkGroup &g : groups)
        counted += g.count;
    // Grouping may merge marks but not lose any, so the counts add up to the number of events.
    QCOMPARE(counted, 213);
    QVERIFY(groups.size() <= 10);
    // Of the 213 marks just one, at second 100, is red. The group that takes it in must be red, so
    // an event of that colour is not hidden among its orange neighbours.
    QVERIFY(std::any_of(groups.begin(), groups.end(), [](const MarkGroup &g) { return g.colour == QColor(220, 0, 0) && g.count > 1; }));
}

void TestRunView::spanAndZone_data()
{
    QTest::addColumn<QByteArray>("rows");  // CSV rows after the header
    QTest::addColumn<QString>("caption");  // the plot's header, a pattern
    QTest::addColumn<QString>("spanRow");  // the statistics' 显示范围, a pattern
    // The second row spans 1900 to 2200, about 9.47e18 ns, more than a signed 64-bit count can
    // hold (9.22e18). The picture keeps 36500 days before the last reading: 100 calendar years
    // there have 36524 days, so it starts 24 days after 2100-01-01, on 2100-01-25.
    QTest::addColumn<QString>("note");     // in the notes; empty: none

    // Times of another zone than the machine's: every time of the picture in the rows' zone.
    QTest::newRow("another zone") << QByteArray("2026-12-24T03:17:00.000+05:30,1,2,0.001,0.000,1,0,1\r\n"
                                                "2026-12-24T03:27:00.000+05:30,2,2,0.002,0.000,2,0,1\r\n")
                                  << QStringLiteral("2026-12-24 03:17 – 2026-12-24 03:27 UTC\\+05:30（10 分 0 秒） 全程")
                                  << QStringLiteral("12-24 03:17:00 起 10 分 0 秒") << QString();
    // Three centuries do not fit the time axis: the picture spans the last one, and says so.
    QTest::newRow("centuries") << QByteArray("1900-01-01T00:00:00.000+00:00,1,2,0.001,0.000,1,0,1\r\n"
                                             "2026-12-24T03:17:00.000+00:00,2,2,0.002,0.000,2,0,1\r\n"
                                             "2200-01-01T00:00:00.000+00:00,3,2,0.003,0.000,3,0,1\r\n")
                               << QStringLiteral("2100-01-25 00:00 – 2200-01-01 00:00 UTC（36500 天 0 小时） 最后 100 年")
                               << QStringLiteral("01-25 00:00:00 起 36500 天 0 小时")
                               << QStringLiteral("读数的时间跨越 300 年；图只画最后 100 年（2100-01-25 起）");
}

void TestRunView::spanAndZone()
{
    QFETCH(QByteArray, rows);
    QFETCH(QString, caption);
    QFETCH(QString, spanRow);
    QFETCH(QString, note);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("zone.csv"));
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("time,record,address,x_deg,y_deg,raw_x,raw_y,checksum_ok\r\n" + rows);
    }
    RunViewWindow w;
    QVERIFY(w.openNow({path}, nullptr));
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    // The whole caption has to match, so a time shown in the machine's zone or a wrong length
    // fails. The plus sign of the offset is escaped because the expected text is a pattern.
    QVERIFY2(QRegularExpression(QRegularExpression::anchoredPattern(caption)).match(w.plot()->caption()).hasMatch(),
             qPrintable(w.plot()->caption()));
    QVERIFY2(QRegularExpression(QRegularExpression::anchoredPattern(spanRow)).match(w.statistic(QStringLiteral("显示范围"))).hasMatch(),
             qPrintable(w.statistic(QStringLiteral("显示范围"))));
    if (note.isEmpty())
        QCOMPARE(w.notes(), QString());
    else
        QVERIFY2(w.notes().contains(note), qPrintable(w.notes()));
    // The last reading is drawn; the time axis has a handful of ticks, not one a day.
    const std::vector<ReplayRun::Column> cols = w.run()->columns(w.plot()->span().t0(), w.plot()->span().t1() + 1, 400);
    // The end given to columns() is exclusive. With t1 + 1 the last reading, which lies exactly on
    // t1, falls into the last column and is counted there.
    QVERIFY(cols.back().sound > 0);
    const qint64 ms = w.plot()->span().width() / 1'000'000;
    // A target of 8 may give up to 9 ticks, since both ends of the span can carry one. At one a
    // day the centuries row would have some 36500.
    QVERIFY(timeTicks(w.plot()->span().t0() / 1'000'000, w.plot()->span().t0() / 1'000'000 + ms, 0, 8).wallMs.size() <= 9);
}

void TestRunView::loadCancelled()
{
    const QString big = m_dir.filePath(QStringLiteral("big.txt"));
    // Large enough that the load is probably still running when it is cancelled. X wraps many
    // times over 300000 readings, which does no harm as only the number of records is compared.
    writeLog(big, 1, 300000);
    RunViewWindow w;
    QVERIFY(w.openNow({m_log}, nullptr));
    // Created after openNow, so it records just the results of the loads started below.
    QSignalSpy loaded(&w, &RunViewWindow::loaded);
    w.open({big});
    QVERIFY(w.isLoading());
    w.cancelLoad();
    // The result must be there once cancelLoad has returned, and exactly once, whether the load
    // was cancelled or had already finished.
    QCOMPARE(loaded.size(), 1);
    // Cancelled, or done before the cancel came: either way the window says which.
    if (!loaded.front().at(0).toBool()) {
        QCOMPARE(w.message(), QStringLiteral("读取已取消"));
        QCOMPARE(w.run()->records(), qint64(1800)); // the run shown before stays
    }
    // The same window must be able to load again after a cancel. The new result is the last entry
    // of the spy; the first is still that of the cancelled load.
    w.open({big});
    QVERIFY(loaded.wait(60000));
    QVERIFY(loaded.back().at(0).toBool());
    QCOMPARE(w.run()->records(), qint64(300000));
    QFile::remove(big);
}

void TestRunView::followsGrowingLog()
{
    const QString working = m_dir.filePath(QStringLiteral("倾角数据记录.txt"));
    writeLog(working, 1, 100);
    RunViewWindow w;
    // Set before the file is opened, so that the window follows it from the first load on.
    w.setFollowing(true);
    QVERIFY(w.openNow({working}, nullptr));
    QCOMPARE(w.run()->records(), qint64(100));
    QVERIFY(w.plot()->span().isWhole());
    // Fifty more readings in minute 03:18 go to the end of the existing file, since writeLog
    // creates a log only where there is none.
    writeLog(working, 1, 50, 18);
    QTRY_COMPARE_WITH_TIMEOUT(w.run()->records(), qint64(150), 10000);
    // The whole run still shown, now to the newest reading, and counted.
    QCOMPARE(w.plot()->span().t1(), w.run()->lastNs());
    QCOMPARE(w.plot()->span().t0(), w.run()->firstNs());
    QTRY_COMPARE(w.message(), QStringLiteral("倾角数据记录.txt：150 条读数（跟随文件增长）"));
    QTRY_COMPARE(w.statistic(QStringLiteral("读数")), QStringLiteral("150"));

    // The console ends: its last records written, the log renamed to its archive. The view goes
    // on there with every reading and names the archive.
    {
        MeasurementLog log(m_dir.path(), QStringLiteral("倾角数据记录.txt"));
        for (int i = 0; i < 30; ++i)
            QVERIFY(log.append(QStringLiteral("0.500"), QStringLiteral("-1.000"), QStringLiteral("2026/12/24"), QStringLiteral("03:19")));
        // The log is marked to be kept before it is finished, and the outcome is then required to
        // be Archived. The archive's name comes from the date and time given to finish: 2026/12/24
        // and 03:19 become 2026-12-24 03.19.
        log.markKeep();
        QCOMPARE(int(log.finish(QStringLiteral("2026/12/24"), QStringLiteral("03:19")).outcome), int(MeasurementLog::Outcome::Archived));
    }
    // 150 readings and the 30 just added make 180: the view may neither lose the last ones at the
    // rename nor read the archive in twice.
    QTRY_COMPARE_WITH_TIMEOUT(w.run()->records(), qint64(180), 10000);
    QTRY_COMPARE(w.message(), QStringLiteral("倾角数据记录 2026-12-24 03.19.txt：180 条读数（跟随文件增长）"));
    QCOMPARE(w.windowTitle(), QStringLiteral("趋势图 — 倾角数据记录 2026-12-24 03.19.txt"));
    QTRY_COMPARE(w.statistic(QStringLiteral("读数")), QStringLiteral("180"));
    QVERIFY(w.plot()->span().isWhole());
}

void TestRunView::openedFromTrendWindow()
{
    // Declared before the window that is built on it, so it is destroyed after the window.
    RunReadings readings;
    TrendWindow trend(readings);
    // Stands in for the file dialog, which would wait for a user, and answers with the shared log.
    trend.setRecordsChooser([this](QWidget *) { return QStringList{m_log}; });
    trend.show();
    QVERIFY(QTest::qWaitForWindowExposed(&trend));
    QTest::keyClick(&trend, Qt::Key_O, Qt::ControlModifier);
    RunViewWindow *view = nullptr;
    // The trend window does not hand out the view it opens, so it is looked for among the
    // top-level widgets. Windows of earlier tests were local to them and are gone by now.
    for (QWidget *top : QApplication::topLevelWidgets())
        if (auto *v = qobject_cast<RunViewWindow *>(top))
            view = v;
    QVERIFY(view);
    // The view loads in the background and is found before its run is complete, so the number of
    // records is waited for.
    QTRY_COMPARE_WITH_TIMEOUT(view->run()->records(), qint64(1800), 20000);
    QVERIFY(trend.isVisible()); // the live view stays where it was
    // Closing the live view leaves the kept run open; the console's end closes both, a load
    // still running (this one) cancelled.
    trend.close();
    QVERIFY(view->isVisible());
    view->open({m_log});
}

void TestRunView::dateFormChosenInWindow()
{
    // 3/7/26 reads two ways: the window says so, and the form chosen in it reads the file again.
    const QString p = m_dir.filePath(QStringLiteral("ambiguous.txt"));
    {
        MeasurementLog log(m_dir.path(), QStringLiteral("ambiguous.txt"));
        QVERIFY(log.create());
        for (int i = 0; i < 10; ++i)
            log.append(QStringLiteral("0.100"), QStringLiteral("0.000"), QStringLiteral("3/7/26"), QStringLiteral("10:00"));
        QVERIFY(log.drain());
        log.close();
    }
    RunViewWindow w;
    QVERIFY(w.openNow({p}, nullptr));
    QVERIFY(w.notes().contains(QStringLiteral("--locale")));
    // Created after the first load, so each wait below ends on a reload caused by a change of
    // locale.
    QSignalSpy loaded(&w, &RunViewWindow::loaded);
    // In en_US 3/7/26 is 7 March, in es_ES it is 3 July. Going through both in one window also
    // shows that a second choice replaces the first.
    for (const auto &[locale, month] : {std::pair(QStringLiteral("en_US"), 3), std::pair(QStringLiteral("es_ES"), 7)}) {
        w.setLocaleName(locale);
        QVERIFY(loaded.wait(20000));
        std::vector<ReplaySample> s;
        QVERIFY(w.run()->readSamples(0, 0, 1, s));
        // The date is taken in the reading's own UTC offset, so the machine's time zone cannot
        // shift it.
        QCOMPARE(QDateTime::fromMSecsSinceEpoch(s.front().wallMs, QTimeZone(s.front().utcOffsetS)).date().month(), month);
        // Once a form has been chosen the date is no longer ambiguous, so the hint must go.
        QVERIFY(!w.notes().contains(QStringLiteral("--locale")));
    }
}

void TestRunView::alarmEventsOfTheRun()
{
    RunViewWindow w;
    // There is no monitor.ini yet, so the log has no rule to be judged by, and the window gives
    // that as the reason for the empty list.
    QVERIFY(w.openNow({m_log}, nullptr));
    QVERIFY(w.events().isEmpty());
    QVERIFY(w.eventsSource().startsWith(QStringLiteral("没有监测设置")));

    // The one sensor the settings name judges the log (which keeps no address): X passes
    // 1 degree from the reference at record 1001, 03:18:40, and never falls back below 0.9.
    QFile ini(m_home.configDir() + QStringLiteral("/monitor.ini"));
    QVERIFY(ini.open(QIODevice::WriteOnly));
    // With reference 0, X counts as it is, and the limit is met at exactly 1.000, so equality
    // already raises the alarm. The delay of 0 puts the event on that very reading.
    ini.write("[sensor COM1 2]\nreference = 0, -1\nx.alarm = 1\nx.delay = 0\n");
    ini.close();
    // The settings are read when a file is opened, so the same log is opened again to be judged by
    // them.
    QVERIFY(w.openNow({m_log}, nullptr));
    QCOMPARE(w.events(), QStringList{QStringLiteral("12-24 03:18:40  报警 x.alarm 出现  1.000° / 1.000°")});
    QVERIFY2(w.eventsSource().startsWith(QStringLiteral("按 COM1 #2 的参考值和报警规则")), qPrintable(w.eventsSource()));
    // Removed so that this sensor and its rule do not carry over into the next test.
    QVERIFY(QFile::remove(ini.fileName()));
}

void TestRunView::aModbusSensorByItsRange()
{
    // A ±90° Modbus sensor's CSV whose X passes 1° from a reference at 40°, past this sensor's
    // ±32.767°: judged only by the range its map gives.
    QTemporaryDir dir;
    const QString csv = dir.filePath(QStringLiteral("line.csv"));
    // X runs from 40.0 to 41.9 in steps of 0.1 and reaches 1 degree from the reference at i = 10,
    // record 11. It climbs on from there, so the alarm does not clear and stays the only event.
    QByteArray rows = "time,record,address,x_deg,y_deg,raw_x,raw_y,checksum_ok,temperature_c\n";
    for (int i = 0; i < 20; ++i)
        rows += QStringLiteral("2027-01-04T10:00:%1.000+00:00,%2,3,%3,-0.5,,,1,21.5\n").arg(i, 2, 10, QChar(u'0')).arg(i + 1).arg(40 + 0.1 * i, 0, 'f', 6).toLatin1();
    const QString map = dir.filePath(QStringLiteral("line.modbus"));
    // Writes the readings, the sensor map and the settings in one go. Address 3 must agree in all
    // three, as it ties the readings to their sensor and the sensor to its range of 90.
    for (const auto &[path, text] : {std::pair(csv, rows), std::pair(map, QByteArray("[sensor 3]\nx = input 0 float32\ny = input 2 float32\nrange = 90\n")),
                                     std::pair(m_home.configDir() + QStringLiteral("/monitor.ini"),
                                               QByteArray("[sensor COM1 3]\nreference = 40, 0\nx.alarm = 1\nx.delay = 0\n"))}) {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(text);
    }
    // Runs on each way out of the test, including the early return of a failed check, so the
    // settings never outlast it.
    const auto removeIni = qScopeGuard([&] { QFile::remove(m_home.configDir() + QStringLiteral("/monitor.ini")); });
    RunViewWindow w;
    // First without the map: the reference of 40 lies outside the default range, so the sensor is
    // not used for judging and the window says that none could be determined.
    QVERIFY(w.openNow({csv}, nullptr));
    QVERIFY(w.events().isEmpty());
    QVERIFY2(w.eventsSource().startsWith(QStringLiteral("监测设置里没有能确定是这个记录的传感器")), qPrintable(w.eventsSource()));
    QString error;
    const auto lineMap = monitor::readLineMap(map, &error);
    // The result is dereferenced in the lambda below, so it must be checked first; on failure the
    // message shows the parser's error.
    QVERIFY2(lineMap, qPrintable(error));
    // The lambda captures the map and its path by reference, so it may be called only while both
    // still exist.
    w.setSensorRanges([&](const monitor::SensorKey &key) { return monitor::modbusSensorRange(*lineMap, key.address, map); });
    // The ranges take effect when a file is opened, so the same CSV is read once more and is now
    // judged.
    QVERIFY(w.openNow({csv}, nullptr));
    QCOMPARE(w.events().size(), 1);
    QVERIFY2(w.events().front().contains(QStringLiteral("x.alarm 出现  1.000° / 1.000°")), qPrintable(w.events().front()));
    QVERIFY2(w.eventsSource().startsWith(QStringLiteral("按 COM1 #3 的参考值和报警规则（monitor.ini）：1 个事件")), qPrintable(w.eventsSource()));
}

QTEST_MAIN(TestRunView)
#include "tst_runview.moc"
