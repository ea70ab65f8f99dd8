// The console and the trend window on the screens operators have, as Qt lays them out: each
// screen's logical size at its scale (1366 x 768 at 125 % is 1093 x 614 of Qt's pixels), less a
// taskbar. Offscreen screens of those sizes side by side; the console is put on each in turn.
#include <QtTest>

#include "app/alarmpanel.h"
#include "app/mainwindow.h"
#include "app/trendwindow.h"
#include "tests/fixtures/ptypair.h"
#include "tests/fixtures/testhome.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QListWidget>
#include <QScreen>
#include <QSettings>

#include <memory>

using namespace tilt;
using namespace tilt::test;

namespace {

// Screens as wide and high as Qt's pixels make them, less a taskbar of 40 physical pixels.
struct ScreenSpec {
    const char *name;
    int width, height; // physical pixels
    double scale;
};
constexpr ScreenSpec kScreens[] = {
    {"1280x1024 100%", 1280, 1024, 1.0}, {"1280x1024 125%", 1280, 1024, 1.25}, {"1280x1024 150%", 1280, 1024, 1.5},
    {"1366x768 100%", 1366, 768, 1.0},   {"1366x768 125%", 1366, 768, 1.25},   {"1366x768 150%", 1366, 768, 1.5},
    {"1920x1080 100%", 1920, 1080, 1.0}, {"1920x1080 125%", 1920, 1080, 1.25}, {"1920x1080 150%", 1920, 1080, 1.5},
};
constexpr int kTaskbar = 40;
// A window's title bar and borders at any scale, in Qt's pixels.
constexpr QSize kFrame(16, 39);
constexpr int kScreenGap = 4000;

QRect logicalGeometry(int i)
{
    const ScreenSpec &s = kScreens[i];
    return QRect(i * kScreenGap, 0, int(s.width / s.scale), int((s.height - kTaskbar) / s.scale));
}

// The offscreen platform's configuration: every screen above, side by side.
QByteArray configuration()
{
    QJsonArray screens;
    for (int i = 0; i < int(std::size(kScreens)); ++i) {
        const QRect g = logicalGeometry(i);
        screens.append(QJsonObject{{"name", QString::fromLatin1(kScreens[i].name)}, {"x", g.x()}, {"y", g.y()},
                                   {"width", g.width()}, {"height", g.height()}, {"logicalDpi", 96}, {"dpr", 1.0}});
    }
    return QJsonDocument(QJsonObject{{"screens", screens}}).toJson();
}

// Rows of a list that its viewport shows whole.
int rowsShown(const QListWidget *list)
{
    const int row = list->sizeHintForRow(0);
    return row > 0 ? list->viewport()->height() / row : 0;
}

} // namespace

class TestScreens : public QObject {
    Q_OBJECT
private slots:
    void fitsEveryScreen_data();
    void fitsEveryScreen();
};

void TestScreens::fitsEveryScreen_data()
{
    QTest::addColumn<int>("screen");
    QTest::addColumn<bool>("alarms"); // the alarm panel shown from the start
    for (int i = 0; i < int(std::size(kScreens)); ++i) {
        QTest::newRow(kScreens[i].name) << i << true;
        QTest::newRow(QByteArray(kScreens[i].name) + " without alarms") << i << false;
    }
}

void TestScreens::fitsEveryScreen()
{
    QFETCH(int, screen);
    QFETCH(bool, alarms);
    TestHome home;
    PtyPair pty;
    QVERIFY(home.linkPort(1, pty.slavePath()));
    QSettings(QStringLiteral("tilt-console"), QStringLiteral("tilt-console")).clear();
    if (alarms) {
        QFile f(home.configDir() + QStringLiteral("/monitor.ini"));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("[sensor COM1 2]\nx.warning = 2.5\n");
    }
    const QRect room = logicalGeometry(screen);
    Vestrana window;
    window.startUp();
    window.move(room.topLeft() + QPoint(10, 10));
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QCOMPARE(window.screen()->geometry(), room);
    QVERIFY(room.contains(window.frameGeometry()));

    window.openTrendWindow();
    TrendWindow *trend = window.trendWindow();
    QVERIFY(QTest::qWaitForWindowExposed(trend));
    const QRect frame = trend->frameGeometry();
    // At its least, it would fit with a title bar and borders as Windows draws them.
    const QSize least = trend->minimumSizeHint();
    QVERIFY2(least.width() + kFrame.width() <= room.width() && least.height() + kFrame.height() <= room.height(),
             qPrintable(QStringLiteral("%1x%2 at the least").arg(least.width()).arg(least.height())));
    QVERIFY2(room.contains(frame), qPrintable(QStringLiteral("%1,%2 %3x%4 on %5x%6").arg(frame.x() - room.x()).arg(frame.y())
                                                  .arg(frame.width()).arg(frame.height()).arg(room.width()).arg(room.height())));
    if (alarms) {
        // Three rows of each list at the size it opens with, its scroll bar below them.
        QListWidget *events = window.alarmPanel()->findChildren<QListWidget *>().value(0);
        QListWidget *history = window.alarmPanel()->history();
        QVERIFY(events && history && events != history);
        for (int i = 0; i < 4; ++i) {
            events->addItem(QStringLiteral("2027-01-04 10:00:0%1  COM1 #2 x.warning raised 3.000° > 2.500°").arg(i));
            history->addItem(QStringLiteral("2027-01-04 10:00:0%1  设定 X 0.000° Y 0.000°  10 个读数，离散 0.001° / 0.001°  op@lab (tilt-console)").arg(i));
        }
        QTest::qWait(20);
        QVERIFY2(rowsShown(events) >= 3, qPrintable(QString::number(rowsShown(events))));
        QVERIFY2(rowsShown(history) >= 3, qPrintable(QString::number(rowsShown(history))));
    }
}

int main(int argc, char *argv[])
{
    QTemporaryDir dir;
    QFile config(dir.filePath(QStringLiteral("screens.json")));
    if (!config.open(QIODevice::WriteOnly) || config.write(configuration()) < 0)
        return 1;
    config.close();
    qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" + QFile::encodeName(config.fileName()));
    QApplication app(argc, argv);
    TestScreens test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_screens.moc"
