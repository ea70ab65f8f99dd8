// The log's GBK bytes, the same on every system: the expected bytes are data here, so that the
// Linux encoder (ICU) and the Windows one (code page 936) are held to the same table.
#include <QtTest>

#include "log/recordformat.h"

class TestGbk : public QObject {
    Q_OBJECT
private slots:
    void encodes_data();
    void encodes();
    void decodesWhatItHolds_data();
    void decodesWhatItHolds();
};

void TestGbk::encodes_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("hex");
    QTest::addColumn<bool>("held"); // every character is in GBK: the bytes decode back to it

    QTest::newRow("designed log line")
        << QString::fromUtf16(u"1     X轴：0.123  Y轴：-1.250  2006-7-3 14:05:07\r\n")
        << QByteArray("31202020202058d6e1a3ba302e313233202059d6e1a3ba2d312e3235302020323030362d372d332031343a30353a30370d0a")
        << true;
    QTest::newRow("digits and signs") << QStringLiteral("0123456789+-.,:/ ")
                                      << QByteArray("303132333435363738392b2d2e2c3a2f20") << true;
    QTest::newRow("damaged mark") << QString::fromUtf16(u"  校验错误") << QByteArray("2020d0a3d1e9b4edcef3") << true;
    QTest::newRow("caption") << QString::fromUtf16(u"倾角仪控制台") << QByteArray("c7e3bdc7d2c7bfd8d6c6cca8") << true;
    QTest::newRow("fullwidth digits") << QString::fromUtf16(u"２０２６年") << QByteArray("a3b2a3b0a3b2a3b6c4ea") << true;
    QTest::newRow("dashes GBK holds") << QString::fromUtf16(u"\u2013\u2010") << QByteArray("a843a95c") << true;
    QTest::newRow("euro sign") << QString::fromUtf16(u"\u20AC") << QByteArray("80") << true;
    QTest::newRow("middle dot, times, divide") << QString::fromUtf16(u"·×÷") << QByteArray("a1a4a1c1a1c2") << true;
    // What GBK cannot hold: ASCII forms, marks left out, "?" for the rest.
    QTest::newRow("Arabic-Indic decimal") << QString::fromUtf16(u"٠١٢٣٫٤") << QByteArray("303132332e34") << false;
    QTest::newRow("Persian date") << QString::fromUtf16(u"۱۴۰۵/۴/۱۲") << QByteArray("313430352f342f3132") << false;
    QTest::newRow("direction marks") << QString::fromUtf16(u"\u200F12\u200E:30") << QByteArray("31323a3330") << false;
    QTest::newRow("minus sign") << QString::fromUtf16(u"\u2212") << QByteArray("2d") << false;
    QTest::newRow("no-break spaces") << QString::fromUtf16(u"1\u00A02\u202F3") << QByteArray("3120322033") << false;
    QTest::newRow("emoji then held") << QString::fromUtf16(u"😀é") << QByteArray("3fa8a6") << false;
}

void TestGbk::encodes()
{
    QFETCH(QString, text);
    QFETCH(QByteArray, hex);
    QFETCH(bool, held);
    const QByteArray bytes = QByteArray::fromHex(hex);
    QCOMPARE(tilt::toGbk(text).toHex(), hex);
    if (held)
        QCOMPARE(tilt::fromGbk(bytes), text);
}

void TestGbk::decodesWhatItHolds_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("empty") << QString();
    QTest::newRow("ascii") << QStringLiteral("X 0.000");
    QTest::newRow("common characters") << QString::fromUtf16(u"啊阿埃挨哎唉哀皑癌蔼矮艾碍爱隘鞍氨安俺按暗岸胺案");
}

void TestGbk::decodesWhatItHolds()
{
    QFETCH(QString, text);
    QCOMPARE(tilt::fromGbk(tilt::toGbk(text)), text);
}

QTEST_GUILESS_MAIN(TestGbk)
#include "tst_gbk.moc"
