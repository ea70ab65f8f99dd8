// The lock files of the COM ports in %ProgramData%\tilt-console\locks: a holder that runs is
// named; a file that a holder left behind holds nothing, also when this user may not delete it
// (another user's, left by a crash). Wine enforces no access lists: a read-only file stands for
// one that this user may not delete, as Windows refuses to delete both.
#include <QtTest>

#include "serial/portlock.h"

#include <QLockFile>

#include <windows.h>

using namespace tilt;

namespace {

const QString kDevice = QStringLiteral("\\\\.\\COM9");

QString lockPath()
{
    return QDir::fromNativeSeparators(qEnvironmentVariable("ProgramData")) + QStringLiteral("/tilt-console/locks/LCK..COM9");
}

// What QLockFile writes, with the process id of one that no longer runs (Windows' ids are
// multiples of four).
QByteArray staleContents()
{
    QLockFile probe(lockPath());
    if (!probe.tryLock(0))
        return {};
    QFile f(lockPath());
    QByteArray bytes = f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    f.close();
    probe.unlock();
    const qsizetype end = bytes.indexOf('\n');
    return end < 0 ? QByteArray() : QByteArrayLiteral("99999") + bytes.sliced(end);
}

void setReadOnly(const QString &path, bool on)
{
    const std::wstring name = QDir::toNativeSeparators(path).toStdWString();
    SetFileAttributesW(name.c_str(), on ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL);
}

} // namespace

class TestWinPortLock : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void lockFileLeftOrHeld_data();
    void lockFileLeftOrHeld();
};

void TestWinPortLock::init()
{
    QVERIFY(!qEnvironmentVariable("ProgramData").isEmpty());
    QVERIFY(QDir().mkpath(QFileInfo(lockPath()).absolutePath()));
}

void TestWinPortLock::cleanup()
{
    setReadOnly(lockPath(), false);
    QFile::remove(lockPath());
}

void TestWinPortLock::lockFileLeftOrHeld_data()
{
    QTest::addColumn<QString>("lockFile"); // "held", "left" or "left, not deletable"
    QTest::addColumn<bool>("held");
    QTest::newRow("held by a process that runs") << QStringLiteral("held") << true;
    QTest::newRow("left by one that is gone") << QStringLiteral("left") << false;
    QTest::newRow("left by one that is gone, not deletable here") << QStringLiteral("left, not deletable") << false;
}

void TestWinPortLock::lockFileLeftOrHeld()
{
    QFETCH(QString, lockFile);
    QFETCH(bool, held);
    QLockFile holder(lockPath());
    if (lockFile == u"held") {
        QVERIFY(holder.tryLock(0));
    } else {
        const QByteArray contents = staleContents();
        QVERIFY(!contents.isEmpty());
        QFile f(lockPath());
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(contents);
        f.close();
        if (lockFile == u"left, not deletable") {
            setReadOnly(lockPath(), true);
            QVERIFY2(!QFile(lockPath()).remove(), "the stand-in for another user's file can be deleted");
        }
    }

    bool isHeld = false;
    std::unique_ptr<QLockFile> taken = takePortLock(kDevice, &isHeld);
    QCOMPARE(isHeld, held);
    if (held) {
        QVERIFY(!taken);
        QVERIFY(portHolder(kDevice));
        QCOMPARE(portHolder(kDevice)->pid, qint64(QCoreApplication::applicationPid()));
    } else {
        // Never said to be held by the process that is gone.
        QVERIFY(!portHolder(kDevice) || taken);
        QCOMPARE(inUseText(kDevice).contains(QStringLiteral("99999")), false);
        // A file that could be deleted makes way for this program's own lock.
        QCOMPARE(bool(taken), lockFile == u"left");
    }
}

QTEST_GUILESS_MAIN(TestWinPortLock)
#include "tst_winportlock.moc"
