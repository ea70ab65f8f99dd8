// The window on the offscreen platform, with its serial port on a real pseudo-terminal.
#include <QtTest>

#include "app/captionfile.h"
#include "app/colours.h"
#include "app/layout.h"
#include "app/mainwindow.h"
#include "log/recordformat.h"
#include "protocol/commandtable.h"
#include "protocol/frames.h"
#include "tests/fixtures/filelines.h"
#include "tests/fixtures/ptypair.h"
#include "tests/fixtures/testhome.h"

#include <QLabel>
#include <QMessageBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSerialPort>

#include <memory>

using namespace tilt;
using tilt::test::fileLines;
using tilt::test::PtyPair;
using tilt::test::TestHome;

namespace {

// N is deduced from the frame's own type, so the seven-byte commands and the fifteen-byte replies
// share this helper. The length is passed explicitly because frames contain zero bytes, at which a
// plain C string would end. QByteArray copies the data, so the array may be a temporary.
template <std::size_t N>
QByteArray bytes(const std::array<std::uint8_t, N> &a)
{
    return QByteArray(reinterpret_cast<const char *>(a.data()), qsizetype(N));
}

// Builds a well-formed measurement reply in which just the address and the two angles vary. Angles
// are in thousandths of a degree, so 1000 is shown as 1.000 and -200 as -0.200. The raw values are
// fixed: 0x1234 shows up as 4660 and 0xFFFF as 65535, which also checks that raw values are
// displayed unsigned.
QByteArray reply(std::uint8_t address, std::int16_t x, std::int16_t y)
{
    MeasurementValues v;
    v.address = address;
    v.command = 0xA1;
    v.xRaw = 0x1234;
    v.yRaw = 0xFFFF;
    v.xMilliDeg = x;
    v.yMilliDeg = y;
    return bytes(measurementFrame(v));
}

// A console started as an operator starts it: its own HOME, port 1 linked to a pty.
struct Rig {
    // The order matters: the port link and the caption file must be in place before the window is
    // built and started, because start-up opens port 1 and the title is expected to be set by
    // then. A null captionFile means no file at all, while a pointer to an empty array writes an
    // empty file; the caption test tells the two apart.
    explicit Rig(const QByteArray *captionFile = nullptr)
    {
        home.linkPort(1, pty.slavePath());
        if (captionFile)
            home.writeCaptionFile(*captionFile);
        window = std::make_unique<Vestrana>();
        window->startUp();
        window->show();
    }

    template <typename W = QWidget>
    W *w(const char *name) const
    {
        // qobject_cast gives null when the control is not a W, and the helpers below use the
        // pointer as it is, so W has to match the control's real class.
        return qobject_cast<W *>(window->control(QLatin1String(name)));
    }
    QString text(const char *name) const { return w<QLabel>(name)->text(); }
    QColor background(const char *name) const
    {
        // Reads the palette and not the pixels, so it tells which colour is set even on a label
        // that does not fill its background. indicator() has to grab pixels instead, because
        // Shape1 paints its own fill.
        return w(name)->palette().color(QPalette::Window);
    }
    // Expected colours are resolved against the window's own palette, so comparisons hold whatever
    // system colours the platform supplies.
    QColor colour(ColourValue v) const { return toColor(v, window->palette()); }
    // Sends a real mouse click to the widget, so a disabled button swallows it as it would for an
    // operator. Calling console().click() goes round the widget and reaches the handler directly.
    void click(const char *name) const { QTest::mouseClick(w(name), Qt::LeftButton); }
    void typeInto(const char *name, const QString &text) const
    {
        // Selecting everything first makes the first key replace the old text. The keys arrive one
        // by one, so the box reports a change for each of them, unlike setText(), which reports
        // one.
        auto *e = w<QLineEdit>(name);
        e->selectAll();
        QTest::keyClicks(e, text);
    }
    // Processes events until what the console wrote has reached the pty, then takes it.
    QByteArray written(int atLeast)
    {
        // Waits at most two seconds. A timeout is not reported here: the caller gets the bytes
        // that did arrive and its own comparison fails on them. More than atLeast bytes may come
        // back, so an exact comparison also catches surplus output. The bytes are taken out of the
        // pty, so the next call starts with what is written afterwards.
        QByteArray got;
        (void)QTest::qWaitFor([&] {
            got += pty.drain();
            return got.size() >= atLeast;
        }, 2000);
        return got;
    }
    QString logPath() const { return home.path() + QStringLiteral("/倾角数据记录.txt"); }
    bool portOpen() const { return window->console().link().isOpen(); }
    QColor indicator() const;

    // Members are destroyed in reverse order, so the window goes first, while its pty and its home
    // folder still exist. Moving window above the other two would pull the port and the log folder
    // away from a live console.
    TestHome home;
    PtyPair pty;
    std::unique_ptr<Vestrana> window;
};

QColor Rig::indicator() const
{
    // The circle paints its fill; the test reads it back from a grab of the widget's centre.
    const QImage img = w("Shape1")->grab().toImage();
    return img.pixelColor(img.width() / 2, img.height() / 2);
}

} // namespace

class TestWindow : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void startUpState();
    void layoutFollowsTheTable();
    void caption_data();
    void caption();
    void focusAndTabOrder();
    void enabledButtonsWriteTheirFrames_data();
    void enabledButtonsWriteTheirFrames();
    void disabledButtonsNeverReact();
    void addressWrite();
    void badAddressSendsNothing_data();
    void badAddressSendsNothing();
    void closedPortSendsNothing();
    void portButtonCycle();
    void missingPortMessage();
    void busyPortMessage();
    void portThatIsNoSerialPort();
    void numberThatDoesNotFitChangesNothing();
    void editingThePortNumber();
    void replyIsDecodedAndFollowed();
    void otherBlocksOnlyFlashTheLight();
    void hangUpIsShown();
    void logKeptOrDeletedAtTheEnd_data();
    void logKeptOrDeletedAtTheEnd();
    void logFolderMissingLosesNothing();
    void toldBeyondTheLabel_data();
    void toldBeyondTheLabel();
};

void TestWindow::initTestCase()
{
    // The name has to agree with the folder tilt-console/ports, where logFolderMissingLosesNothing
    // places its port link by hand, and it must be set before the first console is built.
    QCoreApplication::setApplicationName(QStringLiteral("tilt-console"));
    installFontSubstitutions();
}

void TestWindow::startUpState()
{
    Rig r;
    QVERIFY(QTest::qWaitForWindowExposed(r.window.get()));
    QVERIFY(r.portOpen());
    QCOMPARE(r.w<QLineEdit>("Text2")->text(), QStringLiteral("2"));
    QCOMPARE(r.w<QLineEdit>("Text1")->text(), QStringLiteral("1"));
    QCOMPARE(r.w<QPushButton>("Command1")->text(), QStringLiteral("关闭串口"));
    QCOMPARE(r.indicator(), r.colour(kRed));
    QCOMPARE(r.background("Label6"), r.colour(kRed));
    for (const char *name : {"Label1", "Label2", "Label3", "Label4", "Label5", "Label7", "Label8"})
        QCOMPARE(r.text(name), QStringLiteral(" "));
    QCOMPARE(r.text("Label22"), QString());
    QCOMPARE(int(r.window->console().state().deviceAddress), 2);
    QCOMPARE(r.window->console().log().nextRecordNo(), 1);
    QVERIFY(QFileInfo::exists(r.logPath()));
    QVERIFY(!r.window->console().receiver().isRunning());
}

void TestWindow::layoutFollowsTheTable()
{
    Rig r;
    QCOMPARE(r.window->size(), QSize(585, 417));
    // Equal minimum and maximum sizes are what keep the window from being resized.
    QCOMPARE(r.window->minimumSize(), r.window->maximumSize());
    const Qt::WindowFlags flags = r.window->windowFlags();
    QVERIFY(!(flags & Qt::WindowMinimizeButtonHint));
    QVERIFY(!(flags & Qt::WindowMaximizeButtonHint));
    QVERIFY(flags & Qt::WindowCloseButtonHint);
    QCOMPARE(r.w("Label6")->geometry(), QRect(56, 8, 17, 17));
    QCOMPARE(r.w("Command1")->geometry(), QRect(492, 108, 77, 33));
    QCOMPARE(r.w("jieshu")->geometry(), QRect(496, 344, 81, 33));
    QCOMPARE(r.w("Hexx")->geometry(), QRect(8, 376, 81, 33));
    // QRect::bottom() is the last row inside the rectangle, y + height - 1. In a window 417 pixels
    // high the value 416 therefore means that the label ends exactly at the lower edge.
    QCOMPARE(r.w("Label12")->geometry().bottom(), 416);
    QCOMPARE(r.text("Label12"), QStringLiteral("2006/7/3     "));
    // Value labels on the title-bar-text colour; the verdict on the window's own.
    QCOMPARE(r.background("Label1"), r.colour(kTitleBarText));
    QVERIFY(!r.w("Label8")->autoFillBackground());
    QCOMPARE(r.w("Label4")->font().bold(), true);
    QCOMPARE(r.w("Label4")->font().pixelSize(), 16);
    QCOMPARE(r.w("Text2")->font().pixelSize(), 14);
    QCOMPARE(r.w("Label12")->font().pixelSize(), 24);
    // Every command button shows its caption from the command table, in its designed state.
    for (const CommandSpec &c : commandTable()) {
        // The button name is a view with a length, so it is copied into a QByteArray, which
        // supplies the closing zero that w() needs. The temporary lives until the end of this
        // statement, long enough for the lookup.
        auto *b = r.w<QPushButton>(QByteArray(c.button.data(), qsizetype(c.button.size())).constData());
        QVERIFY2(b, c.button.data());
        QCOMPARE(b->text(), QString::fromUtf8(c.caption.data(), qsizetype(c.caption.size())));
        QCOMPARE(b->isEnabled(), c.enabled);
    }
    QVERIFY(!r.w("Command18")->isEnabled());
    QVERIFY(!r.w("Command19")->isEnabled());
    // The coloured buttons draw their exact colours.
    const auto faceOf = [&](const char *name) {
        const QImage img = r.w(name)->grab().toImage();
        // Samples the middle column four pixels below the top edge. The centre of the button,
        // which indicator() uses for the circle, could hit a stroke of the caption here.
        return img.pixelColor(img.width() / 2, 4);
    };
    QCOMPARE(faceOf("jieshu"), QColor(255, 0, 0));
    QCOMPARE(faceOf("KS_biaoding"), QColor(0, 128, 0));
    QCOMPARE(faceOf("LX_shuchu"), QColor(128, 255, 128));
    QCOMPARE(faceOf("JL_lingdian"), QColor(255, 255, 128));
}

void TestWindow::caption_data()
{
    QTest::addColumn<bool>("present");
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("caption");
    QTest::newRow("no file") << false << QByteArray() << QStringLiteral("Mirolent（0.01）");
    QTest::newRow("two lines joined") << true << QByteArray("AB\r\nCD\r\n") << QStringLiteral("ABCD");
    QTest::newRow("LF and CR ends") << true << QByteArray("AB\nCD\rEF") << QStringLiteral("ABCDEF");
    QTest::newRow("empty file") << true << QByteArray() << QString();
    QTest::newRow("GBK") << true << toGbk(QStringLiteral("倾角仪\r\n控制台")) << QStringLiteral("倾角仪控制台");
    QTest::newRow("UTF-8 with BOM") << true << QByteArray("\xEF\xBB\xBF") + QStringLiteral("倾角").toUtf8() << QStringLiteral("倾角");
    QTest::newRow("binary") << true << QByteArray("A\0B\x01\x7F" "C", 6) << QStringLiteral("ABC");
    QTest::newRow("invalid GBK") << true << QByteArray("X\x81\xFFY") << QStringLiteral("X\uFFFDY");
    QTest::newRow("very long line") << true << QByteArray(200000, 'Z') << QString(kMaxCaptionFileBytes, u'Z');
    // Longer than what is read, the read ending inside a character: the text up to the last
    // whole character, in the file's own encoding (65536 = 3 x 21845 + 1, = 1 + 2 x 32767 + 1).
    QTest::newRow("long UTF-8, cut in a character")
        << true << QString(30000, u'倾').toUtf8() << QString(21845, u'倾');
    QTest::newRow("long UTF-8 after ASCII, cut in a character")
        << true << QByteArray("ab") + QString(30000, u'角').toUtf8() << QStringLiteral("ab") + QString(21844, u'角');
    QTest::newRow("long GBK, cut in a character")
        << true << QByteArray("A") + toGbk(QString(40000, u'倾')) << QStringLiteral("A") + QString(32767, u'倾');
    // Notepad's "Unicode" and "Unicode big endian": UTF-16 after a byte order mark.
    const auto utf16 = [](QStringDecoder::Encoding order, const QString &text) {
        return QByteArray(order == QStringDecoder::Utf16LE ? "\xFF\xFE" : "\xFE\xFF") + QStringEncoder(order).encode(text);
    };
    QTest::newRow("UTF-16 LE with BOM") << true << utf16(QStringDecoder::Utf16LE, QStringLiteral("倾角仪\r\n控制台 A1"))
                                        << QStringLiteral("倾角仪控制台 A1");
    QTest::newRow("UTF-16 BE with BOM") << true << utf16(QStringDecoder::Utf16BE, QStringLiteral("倾角仪\r\n控制台"))
                                        << QStringLiteral("倾角仪控制台");
    // 65536 = 2 (BOM) + 4 (AB) + 4 x 16382 (pairs) + 2: the read ends between a pair's halves.
    const QString pair = QString::fromUcs4(U"\U00020000");
    QTest::newRow("long UTF-16, cut in a surrogate pair")
        << true << utf16(QStringDecoder::Utf16LE, QStringLiteral("AB") + pair.repeated(20000))
        << QStringLiteral("AB") + pair.repeated(16382);
    QTest::newRow("short file ending in a cut UTF-8 character is GBK")
        << true << QByteArray("AB\xE5\x80") << QStringLiteral("AB\u934A");
}

void TestWindow::caption()
{
    QFETCH(bool, present);
    QFETCH(QByteArray, file);
    QFETCH(QString, caption);
    std::unique_ptr<Rig> r = present ? std::make_unique<Rig>(&file) : std::make_unique<Rig>();
    if (caption.contains(QChar(0xFFFD))) {
        // How many replacement characters stand for the invalid bytes is the decoder's affair.
        QVERIFY(r->window->windowTitle().startsWith(u'X'));
        QVERIFY(r->window->windowTitle().endsWith(u'Y'));
        QVERIFY(r->window->windowTitle().contains(QChar(0xFFFD)));
    } else {
        QCOMPARE(r->window->windowTitle(), caption);
    }
    // Whatever the caption file holds, the rest of the start-up still has to happen.
    QVERIFY(r->portOpen());
}

void TestWindow::focusAndTabOrder()
{
    Rig r;
    QApplication::setActiveWindow(r.window.get());
    // Without an active window QApplication::focusWidget() is null, and the loop below would
    // dereference it.
    QVERIFY(QTest::qWaitForWindowActive(r.window.get()));
    QCOMPARE(QApplication::focusWidget(), r.w("WJ_baocun"));
    QStringList visited;
    // The name is noted before Tab is pressed, so the first entry is the start-up focus. As many
    // Tabs as there are entries make a full circle, which is why the focus must be back on
    // WJ_baocun afterwards. A control that takes the focus but is not in tabOrder() would shift
    // the list and fail the comparison.
    for (std::size_t i = 0; i < tabOrder().size(); ++i) {
        visited << QApplication::focusWidget()->objectName();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    QStringList expected;
    for (std::string_view n : tabOrder())
        expected << QString::fromLatin1(n.data(), qsizetype(n.size()));
    QCOMPARE(visited, expected);
    QCOMPARE(QApplication::focusWidget(), r.w("WJ_baocun"));
    // The space bar right after start clicks "保存文件".
    QVERIFY(!r.window->console().log().keep());
    QTest::keyClick(r.w("WJ_baocun"), Qt::Key_Space);
    QVERIFY(r.window->console().log().keep());
}

void TestWindow::enabledButtonsWriteTheirFrames_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<QByteArray>("frame");
    for (const CommandSpec &c : commandTable()) {
        // The address command is left out because its frame depends on the text in Text2 and is a
        // byte longer; addressWrite covers it. Disabled buttons have a test of their own.
        if (!c.enabled || c.code == kWriteAddressCode)
            continue;
        QTest::newRow(c.button.data()) << QString::fromLatin1(c.button.data(), qsizetype(c.button.size()))
                                       << bytes(commandFrame(2, c.code));
    }
}

void TestWindow::enabledButtonsWriteTheirFrames()
{
    QFETCH(QString, button);
    QFETCH(QByteArray, frame);
    Rig r;
    r.click(button.toLatin1().constData());
    QCOMPARE(r.written(frame.size()).toHex(' '), frame.toHex(' '));
    const bool startsReceiving = findCommand(button.toStdString())->startsReceiving;
    QCOMPARE(r.window->console().receiver().isRunning(), startsReceiving);
}

void TestWindow::disabledButtonsNeverReact()
{
    Rig r;
    for (const CommandSpec &c : commandTable()) {
        if (!c.enabled)
            r.click(QByteArray(c.button.data(), qsizetype(c.button.size())).constData());
    }
    r.click("Command18");
    r.click("Command19");
    // Nothing is expected, so there is no event to wait for. The short wait gives a wrongly sent
    // frame time to reach the pty before the drain checks that it is empty.
    QTest::qWait(20);
    QCOMPARE(r.pty.drain(), QByteArray());
    // Their handlers exist all the same and send the codes of the table.
    r.window->console().click("Hexx", QString());
    QCOMPARE(r.written(7), bytes(commandFrame(2, 0xF1)));
}

void TestWindow::addressWrite()
{
    Rig r;
    r.typeInto("Text2", QStringLiteral("5"));
    r.click("Dizhi");
    // The new address stands in the fourth and the sixth byte: 5 gives 05 and 05, and further down
    // 17 gives 11 and 11 in hex. The box is thus read as a decimal number, and the spaces around "
    // 17 " are ignored.
    QCOMPARE(r.written(8).toHex(' '), QByteArray("aa aa 05 05 ff 05 fa 00"));
    r.click("sudu1");
    // Writing the address also redirects the console itself: the next ordinary command already
    // carries 5 instead of the 2 it started with.
    QCOMPARE(r.written(7), bytes(commandFrame(5, 0x01)));
    r.typeInto("Text2", QStringLiteral(" 17 "));
    r.click("Dizhi");
    QCOMPARE(r.written(8).toHex(' '), QByteArray("aa aa 05 11 ff 11 fa 00"));
}

void TestWindow::badAddressSendsNothing_data()
{
    // The accepted range is that of one address byte. 256 and -1 lie just outside it at either
    // end, and the other rows are texts that give no number at all.
    QTest::addColumn<QString>("text");
    QTest::newRow("empty") << QString();
    QTest::newRow("not a number") << QStringLiteral("abc");
    QTest::newRow("too large") << QStringLiteral("256");
    QTest::newRow("negative") << QStringLiteral("-1");
}

void TestWindow::badAddressSendsNothing()
{
    QFETCH(QString, text);
    Rig r;
    // setText() is used here because typeInto() cannot empty a box: with no keys to send, it would
    // merely select the old "2" and leave it there, and the empty row would then test a valid
    // address.
    r.w<QLineEdit>("Text2")->setText(text);
    r.click("Dizhi");
    QCOMPARE(r.text("Label22"), QStringLiteral("地址无效"));
    // A refused text must not disturb the address in use, which the later Danci command confirms
    // by going out to 2.
    QCOMPARE(int(r.window->console().state().deviceAddress), 2);
    QTest::qWait(20);
    QCOMPARE(r.pty.drain(), QByteArray());
    // The next command that goes out clears the message.
    r.click("Danci");
    QCOMPARE(r.written(7), bytes(commandFrame(2, 0xA0)));
    QCOMPARE(r.text("Label22"), QString());
}

void TestWindow::closedPortSendsNothing()
{
    Rig r;
    r.click("Command1");
    QVERIFY(!r.portOpen());
    r.click("LX_shuchu");
    QCOMPARE(r.text("Label22"), QStringLiteral("串口未打开"));
    QVERIFY(!r.window->console().receiver().isRunning());
    // An address that reads is taken even though its frame cannot go out.
    r.typeInto("Text2", QStringLiteral("9"));
    r.click("Dizhi");
    QCOMPARE(int(r.window->console().state().deviceAddress), 9);
    QTest::qWait(20);
    QCOMPARE(r.pty.drain(), QByteArray());
}

void TestWindow::portButtonCycle()
{
    Rig r;
    r.click("Command1");
    QVERIFY(!r.portOpen());
    QCOMPARE(r.w<QPushButton>("Command1")->text(), QStringLiteral("打开串口"));
    QCOMPARE(r.indicator(), r.colour(kMenuText));
    QCOMPARE(r.text("Label22"), QString());
    r.click("Command1");
    QVERIFY(r.portOpen());
    QCOMPARE(r.w<QPushButton>("Command1")->text(), QStringLiteral("关闭串口"));
    QCOMPARE(r.indicator(), r.colour(kRed));
    r.click("Danci");
    QCOMPARE(r.written(7), bytes(commandFrame(2, 0xA0)));
}

void TestWindow::missingPortMessage()
{
    Rig r;
    // The link for port 250 exists but points to a device that does not, and the message for this
    // is the one for a missing port.
    r.home.linkPort(250, QStringLiteral("/dev/tilt-console-no-such-device"));
    r.w<QLineEdit>("Text1")->setText(QStringLiteral("250"));
    // The edit turned the caption to "打开串口"; back to the state after start-up.
    r.click("Command1");
    QCOMPARE(r.text("Label22"), QStringLiteral("串口不存在"));
    QVERIFY(!r.portOpen());
    QCOMPARE(r.indicator(), r.colour(kMenuText));
    QCOMPARE(r.w<QPushButton>("Command1")->text(), QStringLiteral("关闭串口"));

    // From "关闭串口": the test open fails, the port stays closed, the caption offers to open.
    r.click("Command1");
    QCOMPARE(r.text("Label22"), QStringLiteral("串口不存在"));
    QCOMPARE(r.w<QPushButton>("Command1")->text(), QStringLiteral("打开串口"));
    QCOMPARE(r.indicator(), r.colour(kMenuText));

    // Back to port 1: the message clears at the next click that succeeds.
    r.w<QLineEdit>("Text1")->setText(QStringLiteral("1"));
    r.click("Command1");
    QCOMPARE(r.text("Label22"), QString());
    QVERIFY(r.portOpen());
}

void TestWindow::busyPortMessage()
{
    Rig r;
    PtyPair other;
    r.home.linkPort(2, other.slavePath());
    // QSerialPort opens a device for exclusive use, so while holder is open the console's attempt
    // on the same pty fails as busy.
    QSerialPort holder(other.slavePath());
    QVERIFY(holder.open(QIODevice::ReadWrite));
    r.w<QLineEdit>("Text1")->setText(QStringLiteral("2"));
    QCOMPARE(r.w<QPushButton>("Command1")->text(), QStringLiteral("打开串口"));
    r.click("Command1");
    QCOMPARE(r.text("Label22"), QStringLiteral("串口被占用"));
    // Port 1 was still open when the button was clicked, because an edit of the number does not
    // close it. The click gives it up before trying port 2, so a failed attempt leaves no port
    // open.
    QVERIFY(!r.portOpen());
    // The caption offers to close a port that is closed; the indicator is dark.
    QCOMPARE(r.w<QPushButton>("Command1")->text(), QStringLiteral("关闭串口"));
    QCOMPARE(r.indicator(), r.colour(kMenuText));

    // Freed, the next click's test open succeeds: closed, "打开串口", and the indicator red,
    // for caption and indicator follow their own toggles.
    holder.close();
    r.click("Command1");
    QCOMPARE(r.text("Label22"), QString());
    QVERIFY(!r.portOpen());
    QCOMPARE(r.w<QPushButton>("Command1")->text(), QStringLiteral("打开串口"));
    QCOMPARE(r.indicator(), r.colour(kRed));
}

void TestWindow::portThatIsNoSerialPort()
{
    Rig r;
    // /dev/null exists and can be opened but is no terminal, so the failure is neither "missing"
    // nor "busy" and gets the third message.
    r.home.linkPort(3, QStringLiteral("/dev/null"));
    r.w<QLineEdit>("Text1")->setText(QStringLiteral("3"));
    r.click("Command1");
    QCOMPARE(r.text("Label22"), QStringLiteral("串口打开失败"));
    QVERIFY(!r.portOpen());
    QCOMPARE(r.w<QPushButton>("Command1")->text(), QStringLiteral("关闭串口"));
    QCOMPARE(r.indicator(), r.colour(kMenuText));
    // The next click that succeeds clears it.
    r.w<QLineEdit>("Text1")->setText(QStringLiteral("1"));
    r.click("Command1");
    QCOMPARE(r.text("Label22"), QString());
    QVERIFY(r.portOpen());

    // At start-up the same failure is silent, as every start-up failure of the port is.
    r.window.reset();
    r.home.linkPort(1, QStringLiteral("/dev/null"));
    r.window = std::make_unique<Vestrana>();
    r.window->startUp();
    r.window->show();
    QVERIFY(!r.portOpen());
    QCOMPARE(r.text("Label22"), QString());
    QCOMPARE(r.w<QPushButton>("Command1")->text(), QStringLiteral("关闭串口"));
    // These are the same caption and colour as after a successful start, although the port is
    // closed. At start-up neither depends on whether the port opened, so portOpen() is the check
    // that tells.
    QCOMPARE(r.indicator(), r.colour(kRed));
}

void TestWindow::numberThatDoesNotFitChangesNothing()
{
    Rig r;
    r.click("Command1");
    r.click("Command1"); // open again, "关闭串口", red
    // With signals on, the edit would turn the caption to "打开串口" and the indicator dark, and the
    // click would start from a different state. Blocked, the click comes from "关闭串口" with the port
    // open, and the checks show that a number that does not fit stops it before it closes anything
    // or toggles caption or indicator.
    r.w<QLineEdit>("Text1")->blockSignals(true);
    r.w<QLineEdit>("Text1")->setText(QStringLiteral("40000"));
    r.w<QLineEdit>("Text1")->blockSignals(false);
    r.click("Command1");
    QVERIFY(r.portOpen());
    QCOMPARE(r.window->console().link().portNumber(), 1);
    QCOMPARE(r.w<QPushButton>("Command1")->text(), QStringLiteral("关闭串口"));
    QCOMPARE(r.indicator(), r.colour(kRed));
    QCOMPARE(r.text("Label22"), QString());
}

void TestWindow::editingThePortNumber()
{
    Rig r;
    r.typeInto("Text1", QStringLiteral("3"));
    QVERIFY(r.portOpen());
    QCOMPARE(r.w<QPushButton>("Command1")->text(), QStringLiteral("打开串口"));
    QCOMPARE(r.indicator(), r.colour(kMenuText));
    // The command still arrives at the pty of port 1: the edit changes caption and indicator,
    // while the open link stays in use until the button is clicked.
    r.click("sudu2");
    QCOMPARE(r.written(7), bytes(commandFrame(2, 0x02)));
}

void TestWindow::replyIsDecodedAndFollowed()
{
    Rig r;
    r.click("Danci");
    QCOMPARE(r.written(7), bytes(commandFrame(2, 0xA0)));
    QVERIFY(r.pty.send(reply(7, 1000, -200)));
    QTRY_COMPARE(r.text("Label8"), QStringLiteral("数据校验正确"));
    QCOMPARE(r.text("Label7"), QStringLiteral("7"));
    QCOMPARE(r.text("Label2"), QStringLiteral("4660"));
    QCOMPARE(r.text("Label3"), QStringLiteral("65535"));
    const QString sep = QLocale::system().decimalPoint();
    QCOMPARE(r.text("Label4"), QStringLiteral("1") + sep + QStringLiteral("000"));
    QCOMPARE(r.text("Label5"), QStringLiteral("-0") + sep + QStringLiteral("200"));
    QVERIFY(r.text("Label1").startsWith(QStringLiteral("AA AA C 7 A1 12 34 FF FF 3 E8 FF 38 0 ")));
    QCOMPARE(r.background("Label6"), r.colour(kActiveTitleBar));
    // The console now speaks to the sensor that answered; the address box stays as it was.
    r.click("sudu3");
    QCOMPARE(r.written(7), bytes(commandFrame(7, 0x03)));
    QCOMPARE(r.w<QLineEdit>("Text2")->text(), QStringLiteral("2"));

    // A damaged frame is shown and logged all the same, but its line carries the damage mark,
    // and its address byte (damaged to 6 here) no longer steers the console: it used to be
    // adopted, and every later command went to a sensor that is not there.
    QByteArray bad = reply(6, 5, 6);
    bad[14] = char(bad[14] ^ 0x5A);
    QVERIFY(r.pty.send(bad));
    QTRY_COMPARE(r.text("Label8"), QStringLiteral("数据校验错误"));
    QCOMPARE(r.text("Label4"), QStringLiteral("0") + sep + QStringLiteral("005"));
    QCOMPARE(r.text("Label7"), QStringLiteral("6"));
    QCOMPARE(r.background("Label6"), r.colour(kRed));
    r.click("sudu3");
    QCOMPARE(r.written(7), bytes(commandFrame(7, 0x03)));
    QVERIFY(r.window->console().log().drain());
    const QList<QByteArray> lines = fileLines(r.logPath());
    QCOMPARE(lines.size(), 2);
    QVERIFY(lines[0].startsWith(toGbk(QStringLiteral("1     X轴：1") + sep + QStringLiteral("000  Y轴：-0") + sep + QStringLiteral("200  "))));
    QVERIFY(lines[1].startsWith("2     X"));
    const QString stamps = r.window->console().receiver().stampDate() + u' ' + r.window->console().receiver().stampTime();
    QVERIFY(lines[1].endsWith(toGbk(stamps + QStringLiteral("  校验错误")) + "\r"));
    QVERIFY(lines[0].endsWith(toGbk(stamps) + "\r"));
}

void TestWindow::otherBlocksOnlyFlashTheLight()
{
    Rig r;
    r.click("LX_shuchu");
    r.written(7);
    QVERIFY(r.pty.send(reply(2, 1, 1)));
    QTRY_COMPARE(r.text("Label8"), QStringLiteral("数据校验正确"));
    QSignalSpy frames(&r.window->console().receiver(), &LineReceiver::frameReceived);
    QSignalSpy dropped(&r.window->console().receiver(), &LineReceiver::blockDropped);
    // Two replies run together are two readings.
    QVERIFY(r.pty.send(reply(2, 9, 9) + reply(2, 10, 10)));
    QTRY_COMPARE(frames.size(), 2);
    QVERIFY(r.text("Label4").endsWith(QStringLiteral("010")));
    const QString dump = r.text("Label1");
    // A reply cut for good and 2,000 bytes of noise are dropped, each as one run, and the light
    // flashes for each.
    QVERIFY(r.pty.send(reply(2, 9, 9).left(14)));
    QTRY_COMPARE(dropped.size(), 1);
    QVERIFY(r.pty.send(QByteArray(2000, '\x55')));
    QTRY_COMPARE(dropped.size(), 2);
    QCOMPARE(dropped.at(0).at(0).toLongLong(), 14);
    QCOMPARE(dropped.at(1).at(0).toLongLong(), 2000);
    QTest::qWait(20);
    QCOMPARE(frames.size(), 2);
    QCOMPARE(r.background("Label6"), r.colour(kActiveTitleBar)); // five flashes from red
    QCOMPARE(r.text("Label1"), dump);
    QCOMPARE(r.window->console().log().nextRecordNo(), 4);
    // The first clean frame after them is decoded.
    QVERIFY(r.pty.send(reply(2, 42, 43)));
    QTRY_COMPARE(r.window->console().log().nextRecordNo(), 5);
    QVERIFY(r.text("Label4").endsWith(QStringLiteral("042")));
}

void TestWindow::hangUpIsShown()
{
    Rig r;
    r.click("LX_shuchu");
    r.written(7);
    QVERIFY(r.pty.send(reply(2, 100, 200)));
    QTRY_COMPARE(r.window->console().log().nextRecordNo(), 2);
    r.pty.hangUp();
    QTRY_COMPARE(r.text("Label22"), QStringLiteral("串口已断开"));
    QVERIFY(!r.portOpen());
    QCOMPARE(r.w<QPushButton>("Command1")->text(), QStringLiteral("打开串口"));
    QCOMPARE(r.indicator(), r.colour(kMenuText));
    QVERIFY(r.window->console().receiver().isRunning());
    r.click("Danci");
    QCOMPARE(r.text("Label22"), QStringLiteral("串口未打开"));
    QVERIFY(r.window->console().log().drain());
    QCOMPARE(fileLines(r.logPath()).size(), 1);
}

void TestWindow::logKeptOrDeletedAtTheEnd_data()
{
    // The rows are the four combinations of saving or not and of ending by button or by close box.
    // Saving archives the log either way. Without it the end button deletes the working file, and
    // the close box leaves it where it is.
    QTest::addColumn<bool>("keep");
    QTest::addColumn<bool>("closeBox");
    QTest::addColumn<bool>("archived");
    QTest::addColumn<bool>("workingLeft");
    QTest::newRow("save, end") << true << false << true << false;
    QTest::newRow("end") << false << false << false << false;
    QTest::newRow("save, close box") << true << true << true << false;
    QTest::newRow("close box") << false << true << false << true;
}

void TestWindow::logKeptOrDeletedAtTheEnd()
{
    QFETCH(bool, keep);
    QFETCH(bool, closeBox);
    QFETCH(bool, archived);
    QFETCH(bool, workingLeft);
    Rig r;
    r.click("LX_shuchu");
    r.written(7);
    for (int i = 1; i <= 3; ++i) {
        QVERIFY(r.pty.send(reply(2, std::int16_t(i), 0)));
        QTRY_COMPARE(r.window->console().log().nextRecordNo(), i + 1);
    }
    if (keep)
        r.click("WJ_baocun");
    if (closeBox)
        r.window->close();
    else
        r.click("jieshu");
    QVERIFY(!r.window->isVisible());
    const QString date = r.window->console().receiver().stampDate();
    const QString time = r.window->console().receiver().stampTime();
    const QStringList files = QDir(r.home.path()).entryList(QDir::Files);
    QCOMPARE(QFileInfo::exists(r.logPath()), workingLeft);
    if (archived) {
        QCOMPARE(files.size(), 1);
        const QString expected = QStringLiteral("倾角数据记录 %1 %2.%3.txt")
                                     .arg(QString(date).replace(u'/', u'-'), time.left(2), time.right(2));
        QCOMPARE(files.at(0), expected);
        QCOMPARE(r.window->console().state().archiveName, expected);
        QCOMPARE(fileLines(r.home.path() + u'/' + files.at(0)).size(), 3);
    } else {
        QCOMPARE(files.size(), workingLeft ? 1 : 0);
    }
}

void TestWindow::toldBeyondTheLabel_data()
{
    // Where logs went is told beyond the designed label, which holds no path: records an
    // earlier run left (at start-up), the log kept by 保存文件 and 结束 (as the program ends);
    // in message boxes where nobody reads standard error.
    QTest::addColumn<bool>("leftover");
    QTest::addColumn<bool>("keep");
    QTest::addColumn<bool>("boxes");
    QTest::addColumn<QString>("told"); // the start of what is told, empty: nothing
    QTest::addColumn<bool>("atEnd");
    QTest::newRow("records of an earlier run") << true << false << false << QStringLiteral("上次运行留下的记录已保存为 ") << false;
    QTest::newRow("records of an earlier run, in a box") << true << false << true << QStringLiteral("上次运行留下的记录已保存为 ") << false;
    QTest::newRow("log kept") << false << true << false << QStringLiteral("记录已保存为 ") << true;
    QTest::newRow("log deleted") << false << false << false << QString() << false;
}

void TestWindow::toldBeyondTheLabel()
{
    QFETCH(bool, leftover);
    QFETCH(bool, keep);
    QFETCH(bool, boxes);
    QFETCH(QString, told);
    QFETCH(bool, atEnd);
    TestHome home;
    PtyPair pty;
    QVERIFY(home.linkPort(1, pty.slavePath()));
    if (leftover) {
        QFile f(home.path() + QStringLiteral("/倾角数据记录.txt"));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("1  1.000  2.000  2006/7/3  10:00:00\r\n");
    }
    Vestrana window;
    QList<std::pair<QString, bool>> said;
    if (boxes)
        window.tellInBoxes();
    else
        window.setTeller([&](const QString &text, bool end) { said.append({text, end}); });
    window.startUp();
    window.show();
    if (keep)
        window.console().markKeep();
    if (!boxes)
        window.console().finishLog();
    if (told.isEmpty()) {
        QVERIFY(said.isEmpty());
        return;
    }
    QString text;
    if (boxes) {
        // Beside the console, which goes on: no modal dialog holds it.
        QMessageBox *box = nullptr;
        QTRY_VERIFY((box = window.findChild<QMessageBox *>()) && box->isVisible());
        QCOMPARE(box->windowModality(), Qt::NonModal);
        QVERIFY(!QApplication::activeModalWidget());
        text = box->text();
        box->close();
    } else {
        QCOMPARE(said.size(), 1);
        QCOMPARE(said.at(0).second, atEnd);
        text = said.at(0).first;
    }
    QVERIFY2(text.startsWith(told), qPrintable(text));
    // The path it names is the file's, as the system writes it.
    const QString path = QDir::fromNativeSeparators(text.mid(told.size()));
    QVERIFY2(QFileInfo(path).isFile() && path.startsWith(home.path()), qPrintable(path));
}

void TestWindow::logFolderMissingLosesNothing()
{
    // HOME is missing at start-up: the working log cannot be created, the readings are kept.
    // The port links live in a configuration folder of their own, so the port is there.
    TestHome base;
    const QString home = base.path() + QStringLiteral("/later");
    const QString config = base.path() + QStringLiteral("/config");
    // Both variables must be set after TestHome is built and before the window is, so that the
    // console sees this home. The folder "later" is named here but created near the end of the
    // test.
    qputenv("HOME", QFile::encodeName(home));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(config));
    PtyPair pty;
    QVERIFY(QDir().mkpath(config + QStringLiteral("/tilt-console/ports")));
    QVERIFY(QFile::link(pty.slavePath(), config + QStringLiteral("/tilt-console/ports/COM1")));
    Vestrana window;
    window.startUp();
    window.show();
    QVERIFY(window.console().link().isOpen());
    auto *message = qobject_cast<QLabel *>(window.control(QStringLiteral("Label22")));
    QCOMPARE(message->text(), QStringLiteral("记录写入失败"));
    window.console().click("LX_shuchu", QString());
    // A command that goes out normally clears the message, as badAddressSendsNothing shows. The
    // failure to write the log is the exception and has to outlast it.
    QCOMPARE(message->text(), QStringLiteral("记录写入失败"));
    for (int i = 1; i <= 2; ++i) {
        QVERIFY(pty.send(reply(2, std::int16_t(i), 0)));
        QTRY_COMPARE(window.console().log().nextRecordNo(), i + 1);
    }
    // The drain must report failure and still keep both records; losing them here would make the
    // file written later start with the wrong number.
    QVERIFY(!window.console().log().drain());
    QCOMPARE(message->text(), QStringLiteral("记录写入失败"));
    QCOMPARE(window.console().log().waitingRecords(), 2);

    // Other actions that succeed, or fail with messages of their own, leave the failure shown
    // once they are done, for the records are still not in the file.
    auto *portButton = qobject_cast<QPushButton *>(window.control(QStringLiteral("Command1")));
    QTest::mouseClick(portButton, Qt::LeftButton); // closed, after a test open
    QCOMPARE(message->text(), QStringLiteral("记录写入失败"));
    window.console().click("sudu1", QString());
    // A newer failure may cover the log message for a while. Once the port is open again that
    // failure is settled and the log message must come back, because its own cause remains.
    QCOMPARE(message->text(), QStringLiteral("串口未打开"));
    QTest::mouseClick(portButton, Qt::LeftButton); // open again
    QVERIFY(window.console().link().isOpen());
    QCOMPARE(message->text(), QStringLiteral("记录写入失败"));
    window.console().click("LX_shuchu", QString());
    QCOMPARE(message->text(), QStringLiteral("记录写入失败"));
    pty.drain();

    // The folder is there: the next reading writes all three in order, and the message goes.
    QVERIFY(QDir().mkpath(home));
    // Nothing but a new reading prompts the console to try the file again. The message and the
    // waiting count must then clear without any click.
    QVERIFY(pty.send(reply(2, 3, 0)));
    QTRY_COMPARE(window.console().log().nextRecordNo(), 4);
    QTRY_COMPARE(message->text(), QString());
    QCOMPARE(window.console().log().waitingRecords(), 0);
    const QList<QByteArray> lines = fileLines(home + QStringLiteral("/倾角数据记录.txt"));
    QCOMPARE(lines.size(), 3);
    // The numbers 1 to 3 in file order show that the two kept records were written ahead of the
    // new one, with none missing or repeated.
    for (int i = 0; i < 3; ++i)
        QVERIFY(lines[i].startsWith(QByteArray::number(i + 1) + "     X"));
    qunsetenv("XDG_CONFIG_HOME");
}

QTEST_MAIN(TestWindow)
#include "tst_window.moc"
