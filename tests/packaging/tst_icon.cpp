// The icons that the desktop shows for the console are drawn from the window's own icon.
#include <QtTest>

#include "app/mainwindow.h"

#include <QImage>

namespace {

QString iconPath(int size)
{
    return qEnvironmentVariable("TILT_ICON_DIR") + u'/' + QString::number(size) + u'/'
        + qEnvironmentVariable("TILT_APP_ID") + QStringLiteral(".png");
}

int distance(const QColor &p, const QColor &q)
{
    return std::max({std::abs(p.red() - q.red()), std::abs(p.green() - q.green()),
                     std::abs(p.blue() - q.blue()), std::abs(p.alpha() - q.alpha())});
}

// The pixels of `a` that have no pixel of like colour in `b` at their place or next to it: an
// edge that antialiasing blends or moves by a pixel still matches; a changed shape, place or
// colour does not (the nearest two colours of the icon, navy and teal, are 128 apart).
int unmatchedPixels(const QImage &a, const QImage &b)
{
    int unmatched = 0;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            bool near = false;
            for (int dy = -1; dy <= 1 && !near; ++dy) {
                for (int dx = -1; dx <= 1 && !near; ++dx) {
                    const QPoint q(x + dx, y + dy);
                    near = b.rect().contains(q) && distance(a.pixelColor(x, y), b.pixelColor(q)) < 128;
                }
            }
            unmatched += near ? 0 : 1;
        }
    }
    return unmatched;
}

} // namespace

class TestIcon : public QObject {
    Q_OBJECT
private slots:
    void sizes_data();
    void sizes();
    void sameDrawingAsTheWindowIcon();
};

void TestIcon::sizes_data()
{
    QTest::addColumn<int>("size");
    for (int size : {32, 48, 64, 128})
        QTest::addRow("%d", size) << size;
}

void TestIcon::sizes()
{
    QFETCH(int, size);
    const QImage icon(iconPath(size));
    QVERIFY2(!icon.isNull(), qPrintable(iconPath(size)));
    QCOMPARE(icon.size(), QSize(size, size));
    QVERIFY(icon.hasAlphaChannel());
    // The corners lie outside the dial.
    QCOMPARE(icon.pixelColor(0, 0).alpha(), 0);
    QCOMPARE(icon.pixelColor(size - 1, size - 1).alpha(), 0);
}

void TestIcon::sameDrawingAsTheWindowIcon()
{
    const QImage window = tilt::consoleIcon().pixmap(32, 32).toImage().convertToFormat(QImage::Format_ARGB32);
    const QImage desktop = QImage(iconPath(32)).convertToFormat(QImage::Format_ARGB32);
    QCOMPARE(window.size(), QSize(32, 32));
    QCOMPARE(desktop.size(), QSize(32, 32));
    QCOMPARE(unmatchedPixels(window, desktop), 0);
    QCOMPARE(unmatchedPixels(desktop, window), 0);
}

QTEST_MAIN(TestIcon)
#include "tst_icon.moc"
