// The Windows places of the fixed things: port N as \\.\COM<N>, the log folder (Documents
// when there is no D:\ to write) and the files in it as messages name them, the caption file
// (%APPDATA% first, then the designed C:\Program Files\compass.txt).
#include <QtTest>

#include "app/captionfile.h"
#include "base/places.h"
#include "serial/portmap.h"
#include "serial/seriallink.h"


using namespace tilt;

class TestWinPlaces : public QObject {
    Q_OBJECT
private slots:
    void portNames_data();
    void portNames();
    void missingPortIsNotFound();
    void logFolderIsDocumentsWithoutD();
    void pathsInAFolder_data();
    void pathsInAFolder();
    void captionFileOwnBeforeDesigned();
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

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tilt-console"));
    QCoreApplication::setOrganizationName(QString());
    TestWinPlaces test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_winplaces.moc"
