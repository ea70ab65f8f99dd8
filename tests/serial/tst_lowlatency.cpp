// Every open of the port asks the driver for low latency. A pseudo-terminal has no serial
// driver settings, so this test plays the two requests of a USB adapter's driver on the
// pseudo-terminal's slave: the process's ioctl is this file's, which answers them for that
// device and passes every other request on.
#include <QtTest>

#include "serial/seriallink.h"
#include "tests/fixtures/ptypair.h"
#include "tests/fixtures/testhome.h"

#include <cstdarg>
#include <dlfcn.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

using namespace tilt;
using tilt::test::PtyPair;
using tilt::test::TestHome;

namespace {

// The played driver.
enum class Driver { None, Accepts, Refuses };
Driver g_driver = Driver::None;
dev_t g_device = 0;
int g_flags = 0;
QList<int> g_sets; // the flags of every TIOCSSERIAL

bool isPlayedDevice(int fd)
{
    struct stat st{};
    return g_driver != Driver::None && ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == g_device;
}

} // namespace

extern "C" int ioctl(int fd, unsigned long request, ...) __THROW
{
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    if ((request == TIOCGSERIAL || request == TIOCSSERIAL) && isPlayedDevice(fd)) {
        auto *info = static_cast<serial_struct *>(arg);
        if (request == TIOCGSERIAL) {
            *info = serial_struct{};
            info->type = PORT_16550A;
            info->flags = g_flags;
            return 0;
        }
        g_sets << info->flags;
        if (g_driver == Driver::Refuses) {
            errno = EPERM;
            return -1;
        }
        g_flags = info->flags;
        return 0;
    }
    using Real = int (*)(int, unsigned long, ...);
    static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "ioctl"));
    return real(fd, request, arg);
}

class TestLowLatency : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void askedOnEveryOpen_data();
    void askedOnEveryOpen();
};

void TestLowLatency::initTestCase()
{
    QCoreApplication::setApplicationName(QStringLiteral("tilt-console"));
}

void TestLowLatency::askedOnEveryOpen_data()
{
    QTest::addColumn<int>("driver");
    QTest::addColumn<int>("flags");    // the driver's flags before the first open
    QTest::addColumn<QList<int>>("sets"); // what the link asks to set, open after open
    QTest::addColumn<int>("after");    // the driver's flags in the end

    const int other = int(ASYNC_SKIP_TEST | ASYNC_AUTO_IRQ); // settings of the driver's own, kept
    const int low = int(ASYNC_LOW_LATENCY);
    QTest::newRow("pseudo-terminal: nothing to ask") << int(Driver::None) << 0 << QList<int>{} << 0;
    QTest::newRow("adapter: asked once, then kept")
        << int(Driver::Accepts) << other << QList<int>{other | low} << (other | low);
    QTest::newRow("adapter already at low latency") << int(Driver::Accepts) << low << QList<int>{} << low;
    QTest::newRow("adapter that refuses: asked again at each open")
        << int(Driver::Refuses) << other << QList<int>{other | low, other | low} << other;
}

void TestLowLatency::askedOnEveryOpen()
{
    QFETCH(int, driver);
    QFETCH(int, flags);
    QFETCH(QList<int>, sets);
    QFETCH(int, after);

    TestHome home;
    PtyPair pty;
    QVERIFY(pty.isValid());
    QVERIFY(home.linkPort(1, pty.slavePath()));
    struct stat st{};
    QCOMPARE(::stat(QFile::encodeName(pty.slavePath()).constData(), &st), 0);
    g_device = st.st_rdev;
    g_driver = Driver(driver);
    g_flags = flags;
    g_sets.clear();

    SerialLink link;
    for (int open = 1; open <= 2; ++open) {
        // Neither a device without the settings nor a refusal keeps the port from working.
        QCOMPARE(link.open(), SerialLink::Error::None);
        QVERIFY(link.write("\xAA\xAA"));
        QCOMPARE(pty.receive(2), QByteArray("\xAA\xAA"));
        link.close();
    }
    QCOMPARE(g_sets, sets);
    QCOMPARE(g_flags, after);
    g_driver = Driver::None;
}

QTEST_GUILESS_MAIN(TestLowLatency)
#include "tst_lowlatency.moc"
