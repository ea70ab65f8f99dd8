/*
 * Converts port numbers to COM names and back, and orders names by the value of the digits in
 * them. The parser accepts just the spelling that lineName() writes, in any case, so a number from
 * 1 to 255 survives the round trip. Nothing here touches a device or keeps state.
 */
#include "serial/portmap.h"

namespace tilt {

namespace {

bool isDigit(QChar c)
{
    return c >= u'0' && c <= u'9';
}

} // namespace

QString lineName(int portNumber)
{
    return QStringLiteral("COM%1").arg(portNumber);
}

std::optional<int> comPortNumber(QStringView name)
{
    // The lower bound also makes name[3] below a valid index.
    if (name.size() < 4 || name.size() > 6 || name.left(3).compare(u"COM", Qt::CaseInsensitive) != 0)
        return std::nullopt;
    bool ok = false;
    const int n = name.mid(3).toInt(&ok);
    // toInt() would take a sign or a leading zero: "COM+7" and "COM07" stop here.
    if (!ok || !isDigit(name[3]) || name[3] == u'0' || n < kMinPortNumber || n > kMaxPortNumber)
        return std::nullopt;
    return n;
}

bool naturalLess(QStringView a, QStringView b)
{
    qsizetype i = 0;
    qsizetype j = 0;
    while (i < a.size() && j < b.size()) {
        if (!isDigit(a[i]) || !isDigit(b[j])) {
            if (a[i] != b[j])
                return a[i] < b[j];
            ++i;
            ++j;
            continue;
        }
        // Two runs of digits: without their leading zeros, the shorter is the smaller number,
        // and of two as long the first differing digit decides.
        qsizetype endA = i;
        while (endA < a.size() && isDigit(a[endA]))
            ++endA;
        qsizetype endB = j;
        while (endB < b.size() && isDigit(b[endB]))
            ++endB;
        // The last digit stays, so "000" compares as "0".
        while (i < endA - 1 && a[i] == u'0')
            ++i;
        while (j < endB - 1 && b[j] == u'0')
            ++j;
        if (endA - i != endB - j)
            return endA - i < endB - j;
        if (const int c = a.sliced(i, endA - i).compare(b.sliced(j, endB - j)); c != 0)
            return c < 0;
        i = endA;
        j = endB;
    }
    // One text has run out: the one with nothing left sorts first, "COM1" before "COM1a".
    if (a.size() - i != b.size() - j)
        return a.size() - i < b.size() - j;
    return a < b;
}

} // namespace tilt
