// Where the console's word of a raised alarm goes, on a real X server and a session bus of the
// test's own: the freedesktop notification service when one is on the bus, the tray's message
// when there is a tray but no such service (the message Windows shows as its own notification),
// and nothing, said by the result, when there is neither.
#include <QtTest>

#include "app/notifier.h"
#include "tests/fixtures/xvfb.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QLabel>
#include <QSystemTrayIcon>

#include <xcb/xcb.h>

#include <cstdio>
#include <memory>

using namespace tilt;

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");

// The notification service as a desktop has it, on a connection of its own: it keeps what it
// was asked to show.
class NotificationService : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    struct Shown {
        QString summary;
        QString body;
        QVariantMap hints;
    };
    QList<Shown> shown;

public slots:
    uint Notify(const QString &, uint, const QString &, const QString &summary, const QString &body,
                const QStringList &, const QVariantMap &hints, int)
    {
        shown.append({summary, body, hints});
        return uint(shown.size());
    }
};

// A tray as a panel holds one: the owner of the screen's tray selection, announced on the root
// window as the tray protocol asks.
class FakeTray {
public:
    explicit FakeTray(const QByteArray &display)
    {
        int screenNo = 0;
        m_c = xcb_connect(display.constData(), &screenNo);
        xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(m_c));
        for (int i = 0; i < screenNo; ++i)
            xcb_screen_next(&it);
        const xcb_window_t root = it.data->root;
        m_window = xcb_generate_id(m_c);
        xcb_create_window(m_c, XCB_COPY_FROM_PARENT, m_window, root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          it.data->root_visual, 0, nullptr);
        const xcb_atom_t selection = atom(QByteArray("_NET_SYSTEM_TRAY_S") + QByteArray::number(screenNo));
        xcb_set_selection_owner(m_c, m_window, selection, XCB_CURRENT_TIME);
        xcb_client_message_event_t ev{};
        ev.response_type = XCB_CLIENT_MESSAGE;
        ev.format = 32;
        ev.window = root;
        ev.type = atom("MANAGER");
        ev.data.data32[0] = XCB_CURRENT_TIME;
        ev.data.data32[1] = selection;
        ev.data.data32[2] = m_window;
        xcb_send_event(m_c, 0, root, XCB_EVENT_MASK_STRUCTURE_NOTIFY, reinterpret_cast<const char *>(&ev));
        xcb_flush(m_c);
    }
    ~FakeTray() { xcb_disconnect(m_c); }

private:
    xcb_atom_t atom(const QByteArray &name)
    {
        xcb_intern_atom_reply_t *r = xcb_intern_atom_reply(m_c, xcb_intern_atom(m_c, 0, quint16(name.size()), name.constData()), nullptr);
        const xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
        free(r);
        return a;
    }

    xcb_connection_t *m_c = nullptr;
    xcb_window_t m_window = 0;
};

// The tray's messages on the screen: Qt draws them as a balloon beside the icon.
QStringList balloonTexts()
{
    QStringList texts;
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if (!w->inherits("QBalloonTip") || !w->isVisible())
            continue;
        for (const QLabel *l : w->findChildren<QLabel *>())
            texts << l->text();
    }
    return texts;
}

} // namespace

class TestNotifier : public QObject {
    Q_OBJECT
public:
    explicit TestNotifier(QByteArray display) : m_display(std::move(display)) {}

private slots:
    void serviceThenTrayThenNeither();

private:
    QByteArray m_display;
};

void TestNotifier::serviceThenTrayThenNeither()
{
    // Neither a service nor a tray: nothing is shown, and the caller is told.
    QVERIFY(QDBusConnection::sessionBus().isConnected());
    QVERIFY(!notifyDesktop(QStringLiteral("COM1 #2 报警"), QStringLiteral("x.alarm = 2.013°，限值 2.000°")));
    QVERIFY(balloonTexts().isEmpty());

    // A tray and no service: the tray's message.
    FakeTray tray(m_display);
    QTRY_VERIFY(QSystemTrayIcon::isSystemTrayAvailable());
    QVERIFY(notifyDesktop(QStringLiteral("COM1 #2 预警"), QStringLiteral("x.warning = 1.013°，限值 1.000°")));
    QTRY_VERIFY(balloonTexts().contains(QStringLiteral("COM1 #2 预警")));
    QVERIFY(balloonTexts().contains(QStringLiteral("x.warning = 1.013°，限值 1.000°")));

    // The service comes: it takes the next one, the tray stays as it was.
    QDBusConnection desktop = QDBusConnection::connectToBus(QString::fromLocal8Bit(qgetenv("DBUS_SESSION_BUS_ADDRESS")),
                                                            QStringLiteral("desktop"));
    NotificationService service;
    QVERIFY(desktop.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &service, QDBusConnection::ExportAllSlots));
    QVERIFY(desktop.registerService(kService));
    QTRY_VERIFY(QDBusConnection::sessionBus().interface()->isServiceRegistered(kService));
    QVERIFY(notifyDesktop(QStringLiteral("COM1 #2 报警"), QStringLiteral("x.alarm = 2.013°，限值 2.000°")));
    QTRY_COMPARE(service.shown.size(), 1);
    QCOMPARE(service.shown[0].summary, QStringLiteral("COM1 #2 报警"));
    QCOMPARE(service.shown[0].body, QStringLiteral("x.alarm = 2.013°，限值 2.000°"));
    // Critical: it stays until the operator has seen it.
    QCOMPARE(service.shown[0].hints.value(QStringLiteral("urgency")).toInt(), 2);
    QVERIFY(!balloonTexts().contains(QStringLiteral("COM1 #2 报警")));
    desktop.unregisterService(kService);
    QDBusConnection::disconnectFromBus(QStringLiteral("desktop"));
}

// The X server and the session bus come before the application, which connects to both.
int main(int argc, char **argv)
{
    tilt::test::Xvfb xvfb;
    QString error;
    if (!xvfb.start(&error)) {
        std::fprintf(stderr, "tst_notifier: %s\n", qPrintable(error));
        return 1;
    }
    QProcess bus;
    bus.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address")});
    QByteArray address;
    if (bus.waitForStarted()) {
        QDeadlineTimer deadline(10000);
        while (!bus.canReadLine() && bus.state() == QProcess::Running && !deadline.hasExpired())
            bus.waitForReadyRead(100);
        address = bus.readLine().trimmed();
    }
    if (address.isEmpty()) {
        std::fprintf(stderr, "tst_notifier: dbus-daemon gave no session bus (scripts/setup installs it)\n");
        return 1;
    }
    qputenv("DBUS_SESSION_BUS_ADDRESS", address);
    qputenv("DISPLAY", xvfb.display().toLocal8Bit());
    qputenv("QT_QPA_PLATFORM", "xcb");
    int status = 0;
    {
        QApplication app(argc, argv);
        TestNotifier test(xvfb.display().toLocal8Bit());
        status = QTest::qExec(&test, argc, argv);
        // The program ends as the console does, through its event loop: the tray icon that has
        // shown a message goes with the application then, without harm.
        QTimer::singleShot(0, &app, &QCoreApplication::quit);
        app.exec();
    }
    bus.terminate();
    bus.waitForFinished(3000);
    return status;
}

#include "tst_notifier.moc"
