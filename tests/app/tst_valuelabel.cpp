// The value label draws the same pixels as the label it stands in for, whatever it shows, on
// the offscreen platform and on a real X server.
#include <QtTest>

#include "app/colours.h"
#include "app/layout.h"
#include "app/valuelabel.h"
#include "app/mainwindow.h"
#include "tests/fixtures/xvfb.h"

#include <QLabel>
#include <QProcess>

#include <random>

using namespace tilt;

namespace {

// Both labels set up as the window sets up its labels, side by side in one window.
struct Pair {
    QWidget window;
    QLabel *stock;
    ValueLabel *value;

    Pair(const QFont &font, const QSize &size, bool whiteBackground)
    {
        stock = new QLabel(&window);
        value = new ValueLabel(&window);
        int x = 0;
        for (QLabel *l : {stock, static_cast<QLabel *>(value)}) {
            l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
            l->setTextFormat(Qt::PlainText);
            l->setFont(font);
            l->setGeometry(x, 0, size.width(), size.height());
            if (whiteBackground) {
                QPalette pal = l->palette();
                pal.setColor(QPalette::Window, toColor(kTitleBarText, pal));
                l->setPalette(pal);
                l->setAutoFillBackground(true);
            }
            x += size.width() + 10;
        }
        window.resize(x, size.height());
        window.show();
    }

    // The difference, or an empty text when the two draw alike.
    QString compare(const QString &text)
    {
        stock->setText(text);
        value->setText(text);
        const QImage a = stock->grab().toImage().convertToFormat(QImage::Format_ARGB32);
        const QImage b = value->grab().toImage().convertToFormat(QImage::Format_ARGB32);
        if (a.size() != b.size())
            return QStringLiteral("sizes differ");
        for (int y = 0; y < a.height(); ++y)
            for (int x = 0; x < a.width(); ++x)
                if (a.pixel(x, y) != b.pixel(x, y))
                    return QStringLiteral("\"%1\": first difference at %2,%3").arg(text).arg(x).arg(y);
        return QString();
    }
};

// What a reply's decode shows: the dump of 15 bytes in hex without leading zeros (the reply's
// header, then anything), the address, the raw values and the angles with the locale's separator.
QStringList readingTexts(std::mt19937 &rng, QChar separator)
{
    QString dump = QStringLiteral("AA AA C ");
    for (int i = 3; i < 15; ++i)
        dump += QString::number(int(rng() % 256), 16).toUpper() + u' ';
    const int raw = int(rng() % 65536) - 32768;
    const QString angle = QString::asprintf("%.3f", raw / 1000.0).replace(u'.', separator);
    return {dump, QString::number(raw), angle, QString::number(rng() % 256)};
}

} // namespace

class TestValueLabel : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void samePixels_data();
    void samePixels();
    void readingsDrawnAlike();
    void samePixelsOnRealX();
};

void TestValueLabel::initTestCase()
{
    installFontSubstitutions();
}

void TestValueLabel::samePixels_data()
{
    QTest::addColumn<int>("font");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("drawsItself");
    const int value = int(FontKind::Song12);
    QTest::newRow("designed space") << value << QStringLiteral(" ") << true;
    QTest::newRow("hex dump") << value << QStringLiteral("AA AA C 2 A1 1 4A FF 3 0 0 0 0 0 AD ") << true;
    QTest::newRow("every hex pair") << value
                                    << QStringLiteral("A0B1C2D3E4F56789 AABBCCDDEEFF 0F1E2D3C4B5A 9876543210") << true;
    QTest::newRow("kerned capitals") << value << QStringLiteral("AV WA To Ty LT") << true;
    QTest::newRow("negative angle") << value << QStringLiteral("-32.768") << true;
    QTest::newRow("decimal comma") << value << QStringLiteral("-0,125") << true;
    QTest::newRow("wider than the label") << value << QStringLiteral("88888888888888888888888888") << true;
    // Drawn by QLabel itself.
    QTest::newRow("verdict") << value << QStringLiteral("数据校验正确") << false;
    QTest::newRow("Arabic decimal separator") << value << QStringLiteral("-1٫250") << false;
    QTest::newRow("two lines") << value << QStringLiteral("12\n34") << false;
    QTest::newRow("dump starting with a digit") << value << QStringLiteral("0 AA C 2 A1 1 4A FF") << false;
    QTest::newRow("caption font") << int(FontKind::Song10_5) << QStringLiteral("x 0.5 AF") << true;
    QTest::newRow("system font") << int(FontKind::System) << QStringLiteral("COM1 -12.5") << true;
}

void TestValueLabel::samePixels()
{
    QFETCH(int, font);
    QFETCH(QString, text);
    QFETCH(bool, drawsItself);
    Pair pair(designFont(FontKind(font)), QSize(120, 25), true);
    QCOMPARE(pair.compare(text), QString());
    QCOMPARE(pair.value->drawsItself(), drawsItself);
}

void TestValueLabel::readingsDrawnAlike()
{
    // The labels of the reply's values, at their designed sizes: Label1 is 393 pixels wide,
    // the others 73.
    Pair dump(designFont(FontKind::Song12), QSize(393, 25), true);
    Pair number(designFont(FontKind::Song12), QSize(73, 25), true);
    std::mt19937 rng(20261222);
    for (int i = 0; i < 300; ++i) {
        const QStringList texts = readingTexts(rng, i % 2 ? u',' : u'.');
        QCOMPARE(dump.compare(texts.at(0)), QString());
        QVERIFY(dump.value->drawsItself());
        for (qsizetype t = 1; t < texts.size(); ++t)
            QCOMPARE(number.compare(texts.at(t)), QString());
    }
}

void TestValueLabel::samePixelsOnRealX()
{
    if (QGuiApplication::platformName() == u"xcb")
        QSKIP("this run is the one on the X server");
    // The same test again as a program of its own on an X server of the test's own.
    tilt::test::Xvfb xvfb;
    QString error;
    QVERIFY2(xvfb.start(&error), qPrintable(error));
    QProcess run;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("DISPLAY"), xvfb.display());
    run.setProcessEnvironment(env);
    run.setProcessChannelMode(QProcess::MergedChannels);
    run.start(QCoreApplication::applicationFilePath(), {QStringLiteral("samePixels"), QStringLiteral("readingsDrawnAlike")});
    QVERIFY(run.waitForFinished(90000));
    const QByteArray out = run.readAll();
    QVERIFY2(run.exitStatus() == QProcess::NormalExit && run.exitCode() == 0, out.constData());
    QVERIFY2(out.contains("platform") || out.contains("Totals"), out.constData());
}

QTEST_MAIN(TestValueLabel)
#include "tst_valuelabel.moc"
