// How the two text boxes read the numbers the operator types.
#include <QtTest>

#include "app/numbertext.h"

using namespace tilt;

// Checks two parsers that return an optional number. portNumberFromText is lenient: it drops
// blanks, reads as far as the text makes a number, takes 0 if there is none, and refuses only what
// falls outside -32768 to 32767. addressFromText is strict: the whole text must be a number that
// rounds into 0 to 255. Both round halves to the even neighbour.
class TestNumberText : public QObject {
    Q_OBJECT
private slots:
    void portNumber_data();
    void portNumber();
    void address_data();
    void address();
};

void TestNumberText::portNumber_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("fits");
    QTest::addColumn<int>("number");
    QTest::newRow("plain") << "1" << true << 1;
    // Blanks are dropped before reading, so the three digits join to 123.
    QTest::newRow("blanks anywhere") << " 1\t2\n3 " << true << 123;
    QTest::newRow("stops at a letter") << "12abc" << true << 12;
    QTest::newRow("no number reads 0") << "COM1" << true << 0;
    QTest::newRow("empty reads 0") << "" << true << 0;
    QTest::newRow("sign") << "-7" << true << -7;
    QTest::newRow("plus sign") << "+3" << true << 3;
    QTest::newRow("half to even down") << "2.5" << true << 2;
    QTest::newRow("half to even up") << "3.5" << true << 4;
    QTest::newRow("rounds") << "2.51" << true << 3;
    // Reading stops at the second point, and 1.5 rounds to the even 2.
    QTest::newRow("one point only") << "1.5.9" << true << 2;
    QTest::newRow("exponent") << "1E2" << true << 100;
    QTest::newRow("lower-case exponent") << "1e1" << true << 10;
    // 250e-2 is 2.5, which goes down to the even 2.
    QTest::newRow("negative exponent") << "250e-2" << true << 2;
    QTest::newRow("E without digits") << "4E" << true << 4;
    QTest::newRow("E sign without digits") << "4E+x" << true << 4;
    QTest::newRow("leading point") << ".6" << true << 1;
    // 1 * 16 + 15 = 31.
    QTest::newRow("hex") << "&H1F" << true << 31;
    QTest::newRow("hex lower") << "&hff" << true << 255;
    QTest::newRow("octal") << "&O17" << true << 15;
    QTest::newRow("octal stops at 8") << "&O78" << true << 7;
    QTest::newRow("ampersand alone") << "&" << true << 0;
    QTest::newRow("largest") << "32767" << true << 32767;
    QTest::newRow("smallest") << "-32768" << true << -32768;
    // Halfway between 32767 and 32768, it goes to the even 32768, one past the range: the limit
    // applies after rounding.
    QTest::newRow("32767.5 rounds out") << "32767.5" << false << 0;
    QTest::newRow("too large") << "40000" << false << 0;
    QTest::newRow("huge exponent") << "1e400" << false << 0;
    QTest::newRow("hex too large") << "&H10000" << false << 0;
    // Too small is not an error as too large is: it reads as 0.
    QTest::newRow("tiny exponent") << "5e-400" << true << 0;
    QTest::newRow("long digits") << QString(400, u'9') << false << 0;
}

void TestNumberText::portNumber()
{
    QFETCH(QString, text);
    QFETCH(bool, fits);
    QFETCH(int, number);
    const auto n = portNumberFromText(text);
    QCOMPARE(n.has_value(), fits);
    // Where nothing fits, the row's number is only a filler and is not compared.
    if (fits)
        QCOMPARE(int(*n), number);
}

void TestNumberText::address_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("address"); // -1: no address
    QTest::newRow("plain") << "5" << 5;
    QTest::newRow("blanks around") << "  17 " << 17;
    QTest::newRow("zero") << "0" << 0;
    QTest::newRow("255") << "255" << 255;
    QTest::newRow("255.4 rounds in") << "255.4" << 255;
    // 255.5 rounds to the even 256 and is refused, while 255.4 above gives 255.
    QTest::newRow("255.5 rounds out") << "255.5" << -1;
    QTest::newRow("-0.4 rounds in") << "-0.4" << 0;
    QTest::newRow("-1") << "-1" << -1;
    QTest::newRow("256") << "256" << -1;
    QTest::newRow("half to even") << "4.5" << 4;
    QTest::newRow("exponent") << "2e1" << 20;
    QTest::newRow("hex") << "&H10" << 16;
    QTest::newRow("empty") << "" << -1;
    QTest::newRow("blanks only") << "   " << -1;
    QTest::newRow("not a number") << "abc" << -1;
    QTest::newRow("trailing text") << "5x" << -1;
    // Unlike in a port number, a blank between digits is not skipped.
    QTest::newRow("inner blank") << "1 2" << -1;
    QTest::newRow("sign alone") << "-" << -1;
    QTest::newRow("point alone") << "." << -1;
    QTest::newRow("dangling exponent") << "5e" << -1;
}

void TestNumberText::address()
{
    QFETCH(QString, text);
    QFETCH(int, address);
    const auto a = addressFromText(text);
    // No address is folded into -1, so one column covers both outcomes.
    QCOMPARE(a ? int(*a) : -1, address);
}

// The parsers work on text alone, so no application object is created.
QTEST_APPLESS_MAIN(TestNumberText)
#include "tst_numbertext.moc"
