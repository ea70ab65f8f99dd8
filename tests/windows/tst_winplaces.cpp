// The Windows places of the fixed things: port N as \\.\COM<N> and the names a Windows user
// gives a port, the log folder (Documents when there is no D:\ to write) and the files in it as
// messages name them, the caption file (%APPDATA% first, then the designed
// C:\Program Files\compass.txt).
#include <QtTest>

#include "app/captionfile.h"
#include "app/trendwindow.h"
#include "base/places.h"
#include "monitor/monitorsettings.h"
#include "record/options.h"
#include "serial/portmap.h"
#include "serial/seriallink.h"


using namespace tilt;

class TestWinPlaces : public QObject {
    Q_OBJECT
private slots:
    void portNames_data();
    void portNames();
    void portNamedAsWindowsDoes_data();
    void portNamedAsWindowsDoes();
    void missingPortIsNotFound();
    void secretFileInTheProfileIsNotWarnedOf();
    void logFolderIsDocumentsWithoutD();
    void pathsInAFolder_data();
    void pathsInAFolder();
    void captionFileOwnBeforeDesigned();
    void saveDialogsStartInDocuments();
    void monitorFileNamedAsWindowsDoes();
};

void TestWinPlaces::portNames_data()
{
    QTest::addColumn<int>("number");
    QTest::addColumn<QString>("device");
    QTest::newRow("COM1") << 1 << QStringLiteral("\\\\.\\COM1");
    QTest::newRow("COM10, which only the device namespace opens") << 10 << QStringLiteral("\\\\.\\COM10");
    QTest::newRow("COM255") << 255 << QStringLiteral("\\\\.\\COM255");
    QTest::newRow("0") << 0 << QString();
    QTest::newRow("256") << 256 << QString();
}

void TestWinPlaces::portNames()
{
    QFETCH(int, number);
    QFETCH(QString, device);
    QCOMPARE(devicePathForPort(number), device);
    QCOMPARE(lookUpPort(number).device, device);
    QVERIFY(!lookUpPort(number).linked);
}

void TestWinPlaces::portNamedAsWindowsDoes_data()
{
    QTest::addColumn<QString>("given");
    QTest::addColumn<int>("number"); // 0: refused
    QTest::addColumn<QString>("device"); // for a port that is not a number
    QTest::newRow("1") << QStringLiteral("1") << 1 << QString();
    QTest::newRow("COM1, as Device Manager names it") << QStringLiteral("COM1") << 1 << QString();
    QTest::newRow("com1") << QStringLiteral("com1") << 1 << QString();
    QTest::newRow("COM7:") << QStringLiteral("COM7:") << 7 << QString();
    QTest::newRow("\\\\.\\COM1, as messages write it") << QStringLiteral("\\\\.\\COM1") << 1 << QString();
    QTest::newRow("//./COM12") << QStringLiteral("//./COM12") << 12 << QString();
    QTest::newRow("\\\\.\\com255") << QStringLiteral("\\\\.\\com255") << 255 << QString();
    QTest::newRow("another device") << QStringLiteral("\\\\.\\CNCA0") << 0 << QStringLiteral("\\\\.\\CNCA0");
    QTest::newRow("COM0") << QStringLiteral("COM0") << 0 << QString();
    QTest::newRow("COM256") << QStringLiteral("COM256") << 0 << QString();
    QTest::newRow("COM01") << QStringLiteral("COM01") << 0 << QString();
    QTest::newRow("LPT1") << QStringLiteral("LPT1") << 0 << QString();
    QTest::newRow("\\\\.\\ alone") << QStringLiteral("\\\\.\\") << 0 << QString();
}

void TestWinPlaces::portNamedAsWindowsDoes()
{
    QFETCH(QString, given);
    QFETCH(int, number);
    QFETCH(QString, device);
    const record::ParseResult r = record::parseOptions({QStringLiteral("--port"), given}, {});
    if (number == 0 && device.isEmpty()) {
        QVERIFY2(r.error.startsWith(QStringLiteral("--port: expected a port number")), qPrintable(r.error));
        return;
    }
    QVERIFY2(r.error.isEmpty(), qPrintable(r.error));
    QCOMPARE(r.options.portPath, device);
    if (number)
        QCOMPARE(r.options.portNumber, number);
}

void TestWinPlaces::secretFileInTheProfileIsNotWarnedOf()
{
    // Who may read a file on Windows is its access list, which QFileInfo's permission bits do
    // not tell (they say every one may): a password file is not said to be readable by others.
    QTemporaryDir dir;
    QFile secret(dir.filePath(QStringLiteral("mqtt-password")));
    QVERIFY(secret.open(QIODevice::WriteOnly));
    secret.write("s3cret\n");
    secret.close();
    const record::ParseResult r = record::parseOptions(
        {QStringLiteral("--mqtt"), QStringLiteral("mqtt://127.0.0.1"), QStringLiteral("--mqtt-user"), QStringLiteral("u"),
         QStringLiteral("--mqtt-password-file"), secret.fileName()},
        {});
    QVERIFY2(r.error.isEmpty(), qPrintable(r.error));
    QCOMPARE(record::startWarnings(r.options), QStringList());
}

void TestWinPlaces::missingPortIsNotFound()
{
    // No COM200 in any Wine prefix or on any PC this runs on.
    SerialLink link;
    QCOMPARE(link.setPortNumber(200), SerialLink::Error::None);
    QCOMPARE(link.open(), SerialLink::Error::NotFound);
    QVERIFY(!link.isOpen());
    QCOMPARE(link.bytesWaiting(), 0);
    QVERIFY(link.readAll().isEmpty());
    QVERIFY(!link.write("x"));
}

void TestWinPlaces::logFolderIsDocumentsWithoutD()
{
    // The designed D:\ (a folder the user can write) is the end-to-end run's; a machine
    // without one logs into Documents.
    if (QFileInfo(QStringLiteral("D:/")).isDir())
        QSKIP("this machine has a D: drive");
    QCOMPARE(defaultLogFolder(), QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation));
}

void TestWinPlaces::pathsInAFolder_data()
{
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("shown");
    QTest::newRow("the designed D:/") << QStringLiteral("D:/") << QStringLiteral("D:\\倾角数据记录.txt");
    QTest::newRow("D:\\ as typed") << QStringLiteral("D:\\") << QStringLiteral("D:\\倾角数据记录.txt");
    QTest::newRow("a folder typed with its separator") << QStringLiteral("D:\\logs\\") << QStringLiteral("D:\\logs\\倾角数据记录.txt");
    QTest::newRow("a folder typed without") << QStringLiteral("D:\\logs") << QStringLiteral("D:\\logs\\倾角数据记录.txt");
    QTest::newRow("Documents") << QStringLiteral("C:/users/u/Documents") << QStringLiteral("C:\\users\\u\\Documents\\倾角数据记录.txt");
}

void TestWinPlaces::pathsInAFolder()
{
    // What the messages show of a file in the log folder: one separator, Windows' own.
    QFETCH(QString, folder);
    QFETCH(QString, shown);
    const QString path = pathIn(folder, QStringLiteral("倾角数据记录.txt"));
    QCOMPARE(QDir::toNativeSeparators(path), shown);
    QCOMPARE(QDir::fromNativeSeparators(shown), path);
}

void TestWinPlaces::captionFileOwnBeforeDesigned()
{
    const QString ownDir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    QVERIFY(ownDir.endsWith(QStringLiteral("/tilt-console")));
    QVERIFY(QDir().mkpath(ownDir));
    const QString own = ownDir + QStringLiteral("/compass.txt");
    const QString designed = QStringLiteral("C:/Program Files/compass.txt");
    QFile::remove(own);
    QFile::remove(designed);
    QCOMPARE(captionFilePath(), QString());
    QFile d(designed);
    QVERIFY(d.open(QIODevice::WriteOnly));
    d.close();
    QCOMPARE(captionFilePath(), designed);
    QFile o(own);
    QVERIFY(o.open(QIODevice::WriteOnly));
    o.close();
    QCOMPARE(captionFilePath(), own);
    QFile::remove(own);
    QFile::remove(designed);
}

void TestWinPlaces::saveDialogsStartInDocuments()
{
    // Where Windows keeps a user's files, not the profile folder (the home folder).
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    QVERIFY(!documents.isEmpty());
    const QString suggested = TrendWindow::suggestedPath(QStringLiteral("倾角趋势"), QStringLiteral("png"),
                                                         QDateTime::currentDateTime());
    QCOMPARE(QFileInfo(suggested).absolutePath(), documents);
}

void TestWinPlaces::monitorFileNamedAsWindowsDoes()
{
    // %LOCALAPPDATA%\tilt-console\monitor.ini, named in its errors with Windows' separators.
    const QString path = monitor::MonitorFile::defaultPath();
    QVERIFY(path.endsWith(QStringLiteral("/AppData/Local/tilt-console/monitor.ini")));
    QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("[bogus]\n");
    f.close();
    const QString error = monitor::MonitorFile(path).load().messages().value(0);
    QFile::remove(path);
    QVERIFY2(error.startsWith(QDir::toNativeSeparators(path) + QStringLiteral(":1: ")), qPrintable(error));
    QVERIFY2(!error.contains(u'/'), qPrintable(error));
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tilt-console"));
    QCoreApplication::setOrganizationName(QString());
    TestWinPlaces test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_winplaces.moc"
