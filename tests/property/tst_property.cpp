// Random runs of the operator's inputs: clicks on every button, enabled or not, and texts of
// every kind typed into both boxes, each step held against a small model of what the console
// must do. The sequence comes from a fixed seed (TILT_PROPERTY_SEED replaces it, and
// TILT_PROPERTY_STEPS the length), printed at the start, so that a failure can be replayed.
#include <QtTest>

#include "app/colours.h"
#include "app/layout.h"
#include "protocol/commandtable.h"
#include "tests/e2e/simrig.h"
#include "tests/fixtures/ptypair.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSerialPort>

#include <memory>
#include <optional>
#include <random>

using namespace tilt;
using namespace tilt::test;

namespace {

constexpr std::uint32_t kDefaultSeed = 20060703;

const QString kNotOpen = QStringLiteral("串口未打开");
const QString kBadAddress = QStringLiteral("地址无效");
const QString kPortMissing = QStringLiteral("串口不存在");
const QString kPortBusy = QStringLiteral("串口被占用");

std::uint32_t seed()
{
    bool ok = false;
    const std::uint32_t s = qEnvironmentVariable("TILT_PROPERTY_SEED").toUInt(&ok);
    return ok ? s : kDefaultSeed;
}

int steps(int fallback)
{
    bool ok = false;
    const int n = qEnvironmentVariable("TILT_PROPERTY_STEPS").toInt(&ok);
    return ok && n > 0 ? n : fallback;
}

class Dice {
public:
    explicit Dice(std::uint32_t seed) : m_engine(seed) {}
    int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(m_engine); }
    bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(m_engine) < p; }
    template <typename T>
    const T &pick(const QList<T> &list) { return list[below(int(list.size()))]; }

private:
    std::mt19937 m_engine;
};

// What the box is expected to read from a text. Ports 1 to 3 are set up by the test (1 the
// line, 2 a link to nothing, 3 held by another program); no text reads any other number from
// 1 to 255, which would name whatever serial ports this machine has.
struct PortText {
    QString text;
    bool fits = true; // a signed 16-bit number; otherwise the click changes nothing
    int number = 0;
};

struct AddressText {
    QString text;
    std::optional<int> address; // 0..255, or none: "地址无效"
};

// Junk that holds no number: it starts with a character that cannot start one.
QString junk(Dice &d, int length)
{
    static const QString pool = QStringLiteral("abcxyzQW端口地址倾角？！@#%（）~_");
    QString s;
    for (int i = 0; i < length; ++i)
        s += pool[d.below(int(pool.size()))];
    return s;
}

PortText portText(Dice &d)
{
    const int n = d.below(4); // 0..3
    const QString digits = QString::number(n);
    switch (d.below(16)) {
    case 0: case 1: case 2: case 15: return {QStringLiteral("1"), true, 1};
    case 3: return {digits, true, n};
    case 4: return {u' ' + digits + QStringLiteral(" \t"), true, n};
    case 5: return {QStringLiteral("&H") + QString::number(n, 16), true, n};
    case 6: return {QStringLiteral("&o") + QString::number(n, 8), true, n};
    case 7: return {digits + QStringLiteral(".4"), true, n};
    case 8: {
        const int h = d.below(3); // halves to the even neighbour: 0, 2, 2
        return {QString::number(h) + QStringLiteral(".5"), true, h % 2 == 0 ? h : h + 1};
    }
    case 9: return {digits + junk(d, 1 + d.below(8)), true, n};
    case 10: return {QStringLiteral("0 ") + digits, true, n}; // blanks inside are skipped
    case 11: return {digits + junk(d, 300), true, n};        // longer than the box holds
    case 12: return {d.chance(0.5) ? QString() : junk(d, 1 + d.below(300)), true, 0};
    case 13: {
        static const QList<PortText> outside{{"-1", true, -1},     {"256", true, 256},       {"1e3", true, 1000},
                                             {"32767", true, 32767}, {"-32768", true, -32768}, {"&H100", true, 256},
                                             {"+0", true, 0},        {".3", true, 0}};
        return d.pick(outside);
    }
    default: {
        static const QList<PortText> unfit{{"32768", false, 0}, {"40000", false, 0},  {"-32769", false, 0},
                                           {"1e400", false, 0}, {"32767.5", false, 0}, {"&H10000", false, 0},
                                           {QString(300, u'9'), false, 0}};
        return d.pick(unfit);
    }
    }
}

AddressText addressText(Dice &d)
{
    const int n = d.below(256);
    const QString digits = QString::number(n);
    switch (d.below(14)) {
    case 0: case 1: return {digits, n};
    case 2: return {QStringLiteral("  ") + digits + u' ', n};
    case 3: return {digits + QStringLiteral(".5"), n % 2 == 0 ? n : n + 1 <= 255 ? std::optional(n + 1) : std::nullopt};
    case 4: return {digits + QStringLiteral(".4"), n};
    case 5: return {QStringLiteral("&H") + QString::number(n, 16).toUpper(), n};
    case 6: return {QStringLiteral("&O") + QString::number(n, 8), n};
    case 7: return {digits + junk(d, 1 + d.below(4)), std::nullopt};
    case 8: return {d.chance(0.5) ? QString() : junk(d, 1 + d.below(300)), std::nullopt};
    case 9: return {QString::number(256 + d.below(100000)), std::nullopt};
    case 10: return {QStringLiteral("-") + QString::number(1 + d.below(300)), std::nullopt};
    case 11: return {digits + QString(300, u' '), n}; // the box keeps the first 255 characters
    default: {
        static const QList<AddressText> edges{{"-0.4", 0},         {"255.4", 255},        {"255.5", std::nullopt},
                                              {"2e1", 20},         {"1e400", std::nullopt}, {"1 2", std::nullopt},
                                              {"   ", std::nullopt}, {"-", std::nullopt},  {".", std::nullopt},
                                              {"5e", std::nullopt},  {QString(300, u'9'), std::nullopt},
                                              {"七", std::nullopt}};
        return d.pick(edges);
    }
    }
}

QByteArray commandBytes(int address, int code)
{
    const char a = char(address);
    const char c = char(code);
    return QByteArray("\xAA\xAA\x04", 3) + a + c + char(0x04 ^ address ^ code) + '\0';
}

QByteArray addressBytes(int address)
{
    const char a = char(address);
    return QByteArray("\xAA\xAA\x05", 3) + a + '\xFF' + a + '\xFA' + '\0';
}

QByteArray replyBytes(Dice &d, int address, bool sound)
{
    QByteArray f(15, '\0');
    f[0] = '\xAA';
    f[1] = '\xAA';
    f[2] = '\x0C';
    f[3] = char(address);
    for (int i = 4; i < 14; ++i)
        f[i] = char(d.below(256));
    char x = 0;
    for (int i = 0; i < 14; ++i)
        x = char(x ^ f[i]);
    f[14] = sound ? x : char(x ^ (1 + d.below(255)));
    return f;
}

QStringList buttonNames()
{
    QStringList names;
    for (const ControlSpec &c : layoutTable())
        if (c.kind == ControlKind::Button && c.name != "jieshu")
            names << QString::fromLatin1(c.name.data(), qsizetype(c.name.size()));
    return names;
}

// The console as the model sees it: the port and its displayed state, the message, the address.
// No record fails to be written in these runs, so every message is one that a sent frame clears.
struct Model {
    bool portOpen = true;
    bool captionOpen = true; // "关闭串口"
    bool indicatorRed = true;
    QString message;
    int address = 2;
    bool polling = false;
    bool keep = false;
    qint64 records = 0;

    void portError(int number)
    {
        indicatorRed = false;
        message = number == 3 ? kPortBusy : kPortMissing;
    }
    // Command1, with the ports the test set up: 1 is the line, 2 does not exist, 3 is in use.
    void togglePort(const PortText &t)
    {
        if (!t.fits)
            return;
        portOpen = false;
        if (t.number < 1 || t.number > 255) {
            portError(t.number);
            return;
        }
        indicatorRed = !indicatorRed;
        const bool opens = t.number == 1;
        if (captionOpen) {
            captionOpen = false; // a test open, then closed again
        } else {
            captionOpen = true;
            portOpen = opens;
        }
        if (!opens) {
            portError(t.number);
            return;
        }
        message.clear();
    }
};

// What the two boxes hold, as the model reads them. The box keeps the first 255 characters of a
// longer text; every case above reads the same cut or whole.
struct Boxes {
    PortText port{QStringLiteral("1"), true, 1};
    AddressText address{QStringLiteral("2"), 2};
};

} // namespace

class TestProperty : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void clicksAndTextsFollowTheModel();
    void randomRunAgainstTheSimulator();
};

void TestProperty::initTestCase()
{
    QCoreApplication::setApplicationName(QStringLiteral("tilt-console"));
    installFontSubstitutions();
}

void TestProperty::clicksAndTextsFollowTheModel()
{
    const std::uint32_t s = seed();
    const int count = steps(3000);
    qInfo("seed %u, %d steps", s, count);
    Dice d(s);

    TestHome home;
    auto line = std::make_unique<PtyPair>();
    PtyPair other;
    QVERIFY(line->isValid() && other.isValid());
    QVERIFY(home.linkPort(1, line->slavePath()));
    QVERIFY(home.linkPort(2, QStringLiteral("/dev/tilt-console-no-such-device")));
    QVERIFY(home.linkPort(3, other.slavePath()));
    QSerialPort holder(other.slavePath());
    QVERIFY(holder.open(QIODevice::ReadWrite));

    Vestrana window;
    window.startUp();
    window.show();
    Console &console = window.console();
    auto *text1 = qobject_cast<QLineEdit *>(window.control(QStringLiteral("Text1")));
    auto *text2 = qobject_cast<QLineEdit *>(window.control(QStringLiteral("Text2")));
    auto *portButton = qobject_cast<QPushButton *>(window.control(QStringLiteral("Command1")));
    auto *message = qobject_cast<QLabel *>(window.control(QStringLiteral("Label22")));
    auto *verdict = qobject_cast<QLabel *>(window.control(QStringLiteral("Label8")));
    auto *shownAddress = qobject_cast<QLabel *>(window.control(QStringLiteral("Label7")));
    QSignalSpy edits(text1, &QLineEdit::textChanged);

    const QStringList buttons = buttonNames();
    Model m;
    Boxes boxes;
    QStringList history;
    QMap<QString, int> seen; // what the run went through, for the summary

    const auto enter = [&](QLineEdit *box, const QString &text) {
        // Short plain texts are typed key by key; the rest (blanks other than spaces, Chinese,
        // long texts) is put in as a paste would.
        bool typeable = !text.isEmpty() && text.size() <= 12;
        for (QChar c : text)
            typeable = typeable && c.unicode() > 0x20 && c.unicode() < 0x7F;
        box->selectAll();
        if (typeable)
            QTest::keyClicks(box, text);
        else
            box->setText(text);
        return box->text() == text.left(box->maxLength());
    };

    for (int step = 1; step <= count; ++step) {
        QByteArray expected;
        QString what;
        const int roll = d.below(100);
        edits.clear();
        if (roll < 12) {
            boxes.port = portText(d);
            what = QStringLiteral("Text1 := \"%1\"").arg(boxes.port.text.left(20));
            QVERIFY2(enter(text1, boxes.port.text), qPrintable(what));
            if (!edits.isEmpty()) {
                m.captionOpen = false;
                m.indicatorRed = false;
            }
        } else if (roll < 24) {
            boxes.address = addressText(d);
            what = QStringLiteral("Text2 := \"%1\"").arg(boxes.address.text.left(20));
            QVERIFY2(enter(text2, boxes.address.text), qPrintable(what));
        } else if (roll < 30 && m.portOpen && m.polling) {
            // The sensor answers, from any address, sound or damaged.
            const int address = d.chance(0.7) ? m.address : d.below(256);
            const bool sound = d.chance(0.8);
            what = QStringLiteral("reply from %1%2").arg(address).arg(sound ? "" : ", damaged");
            QVERIFY(line->send(replyBytes(d, address, sound)));
            const qint64 next = console.log().nextRecordNo() + 1;
            QVERIFY2(spinUntil([&] { return console.log().nextRecordNo() == next; }), qPrintable(what));
            ++m.records;
            // Only a sound reply moves the console to its sender: a damaged address byte once
            // sent every later command to a sensor that is not there.
            if (sound)
                m.address = address;
            QCOMPARE(shownAddress->text(), QString::number(address));
            QCOMPARE(verdict->text(), sound ? QStringLiteral("数据校验正确") : QStringLiteral("数据校验错误"));
        } else if (roll < 31 && m.portOpen) {
            // The line goes dead under the open port; another device takes the port's link.
            what = QStringLiteral("hang-up");
            line->hangUp();
            QVERIFY2(spinUntil([&] { return !console.link().isOpen(); }), qPrintable(what));
            line = std::make_unique<PtyPair>();
            QVERIFY(home.linkPort(1, line->slavePath()));
            m.portOpen = false;
            m.captionOpen = false;
            m.indicatorRed = false;
            m.message = QStringLiteral("串口已断开");
        } else {
            const QString name = roll < 37 ? QStringLiteral("Command1") : d.pick(buttons);
            what = QStringLiteral("click ") + name;
            QTest::mouseClick(window.control(name), Qt::LeftButton);
            const CommandSpec *command = findCommand(name.toStdString());
            if (name == QLatin1String("Command1")) {
                m.togglePort(boxes.port);
            } else if (name == QLatin1String("WJ_baocun")) {
                m.keep = true;
            } else if (!command || !command->enabled) {
                // Disabled, or no action at all.
            } else if (command->code == kWriteAddressCode) {
                if (!boxes.address.address) {
                    m.message = kBadAddress;
                } else {
                    m.address = *boxes.address.address;
                    if (m.portOpen) {
                        expected = addressBytes(m.address);
                        m.message.clear();
                    } else {
                        m.message = kNotOpen;
                    }
                }
            } else if (m.portOpen) {
                expected = commandBytes(m.address, command->code);
                m.message.clear();
                m.polling = m.polling || command->startsReceiving;
            } else {
                m.message = kNotOpen;
            }
        }
        seen[expected.isEmpty() ? QStringLiteral("steps without a frame") : QStringLiteral("frames written")] += 1;
        seen[m.portOpen ? QStringLiteral("steps with the port open") : QStringLiteral("steps with the port closed")] += 1;
        if (!m.message.isEmpty())
            seen[QStringLiteral("showing ") + m.message] += 1;
        history << what;
        if (history.size() > 12)
            history.removeFirst();

        QByteArray written = line->drain();
        if (written.size() < expected.size())
            written += line->receive(int(expected.size() - written.size()), 500);
        const auto state = [&] {
            return QStringLiteral("step %1 of seed %2 (%3)\n  last steps: %4\n  console: port %5, caption %6, "
                                  "message \"%7\", address %8\n  model:   port %9, caption %10, message \"%11\", address %12")
                .arg(step)
                .arg(s)
                .arg(what, history.join(QStringLiteral(" | ")))
                .arg(console.link().isOpen())
                .arg(portButton->text(), message->text())
                .arg(console.state().deviceAddress)
                .arg(m.portOpen)
                .arg(m.captionOpen ? Console::kPortOpenCaption : Console::kPortClosedCaption, m.message)
                .arg(m.address);
        };
        QVERIFY2(written == expected, qPrintable(state() + QStringLiteral("\n  written %1, expected %2")
                                                              .arg(QString::fromLatin1(written.toHex(' ')),
                                                                   QString::fromLatin1(expected.toHex(' ')))));
        QVERIFY2(console.link().isOpen() == m.portOpen, qPrintable(state()));
        QVERIFY2(portButton->text() == (m.captionOpen ? Console::kPortOpenCaption : Console::kPortClosedCaption),
                 qPrintable(state()));
        QVERIFY2(console.view().indicator == (m.indicatorRed ? kRed : kMenuText), qPrintable(state()));
        QVERIFY2(message->text() == m.message, qPrintable(state()));
        QVERIFY2(int(console.state().deviceAddress) == m.address, qPrintable(state()));
        QVERIFY2(console.receiver().isRunning() == m.polling, qPrintable(state()));
        QVERIFY2(console.log().keep() == m.keep, qPrintable(state()));
        QVERIFY2(console.log().nextRecordNo() == m.records + 1, qPrintable(state()));
    }

    QStringList summary;
    for (auto it = seen.cbegin(); it != seen.cend(); ++it)
        summary << QStringLiteral("%1 %2").arg(it.value()).arg(it.key());
    qInfo("%lld replies decoded; %s", qlonglong(m.records), qPrintable(summary.join(QStringLiteral(", "))));

    // The end of the run keeps the log, with every reply in it, or leaves none.
    QTest::mouseClick(window.control(QStringLiteral("jieshu")), Qt::LeftButton);
    QVERIFY(!window.isVisible());
    const QStringList files = QDir(home.path()).entryList(QDir::Files | QDir::Hidden);
    if (!m.keep) {
        QCOMPARE(files, QStringList());
        return;
    }
    QCOMPARE(files.size(), 1);
    QFile log(home.path() + u'/' + files[0]);
    QVERIFY(log.open(QIODevice::ReadOnly));
    QCOMPARE(log.readAll().count("\r\n"), m.records);
}

void TestProperty::randomRunAgainstTheSimulator()
{
    const std::uint32_t s = seed() + 1;
    const int count = std::max(1, steps(3000) / 5);
    qInfo("seed %u, %d steps", s, count);
    Dice d(s);

    SimRig r({QStringLiteral("--pace"), QStringLiteral("frame"), QStringLiteral("--verbose"),
              QStringLiteral("--bad-checksum-rate"), QStringLiteral("0.1"), QStringLiteral("--noise-rate"),
              QStringLiteral("0.1"), QStringLiteral("--seed"), QString::number(s)});
    QVERIFY(r.isReady());
    PtyPair other;
    QVERIFY(r.home().linkPort(2, QStringLiteral("/dev/tilt-console-no-such-device")));
    QVERIFY(r.home().linkPort(3, other.slavePath()));
    QSerialPort holder(other.slavePath());
    QVERIFY(holder.open(QIODevice::ReadWrite));

    const QStringList buttons = buttonNames();
    const QStringList messages{QString(), kNotOpen, kBadAddress, kPortMissing, kPortBusy};
    Console &console = r.console();
    for (int step = 1; step <= count; ++step) {
        const int roll = d.below(100);
        if (roll < 10)
            qobject_cast<QLineEdit *>(r.window().control(QStringLiteral("Text1")))->setText(portText(d).text);
        else if (roll < 20)
            qobject_cast<QLineEdit *>(r.window().control(QStringLiteral("Text2")))->setText(addressText(d).text);
        else
            r.click(qPrintable(d.pick(buttons)));
        spinFor(d.below(12));
        // Whatever came in, each 15-byte block was one record, and the window answered.
        qint64 decoded = 0;
        for (const ReadBlock &b : r.blocks())
            decoded += b.bytes.size() == 15 ? 1 : 0;
        QVERIFY2(console.log().nextRecordNo() == decoded + 1, qPrintable(QStringLiteral("step %1").arg(step)));
        QVERIFY2(messages.contains(r.text("Label22")), qPrintable(r.text("Label22")));
        QVERIFY(r.window().isVisible());
    }

    // Back to a known state: port 1 open, the sensor and the console at address 2.
    r.typeInto("Text1", QStringLiteral("1"));
    for (int i = 0; i < 3 && !console.link().isOpen(); ++i)
        r.click("Command1");
    QVERIFY(console.link().isOpen());
    r.typeInto("Text2", QStringLiteral("2"));
    r.click("Dizhi");
    TILT_TRY_COMPARE(r.sim().stats().value(QStringLiteral("address")), 2ull);
    // A reading sent before the address write may still come in first, and on a loaded machine
    // a reply can run together with the noise before it and be dropped as designed: ask again.
    const qint64 before = console.log().nextRecordNo();
    const auto answered = [&] { return console.log().nextRecordNo() > before && r.text("Label7") == QLatin1String("2"); };
    for (int i = 0; i < 10 && !answered(); ++i) {
        r.click("Danci");
        spinUntil(answered, 1000);
    }
    const QStringList simLog = r.sim().errors().split(u'\n');
    QVERIFY2(answered(), qPrintable(QStringLiteral("no reply from address 2; the simulator's last lines:\n")
                                    + simLog.sliced(std::max<qsizetype>(0, simLog.size() - 20)).join(u'\n')));

    // Every command the sensor received was a frame of the command set.
    const auto received = [&r] { return r.sim().errors().split(u'\n').filter(QStringLiteral(" rx address ")); };
    TILT_TRY_COMPARE(r.sim().stats().value(QStringLiteral("commands")), qulonglong(received().size()));
    QList<int> codes;
    for (const CommandSpec &c : commandTable())
        codes << c.code;
    for (const QString &line : received()) {
        const qsizetype at = line.indexOf(QStringLiteral(" code "));
        QVERIFY2(at > 0 && codes.contains(line.mid(at + 6, 2).toInt(nullptr, 16)), qPrintable(line));
    }
    QVERIFY(r.sim().stop());
}

QTEST_MAIN(TestProperty)
#include "tst_property.moc"
