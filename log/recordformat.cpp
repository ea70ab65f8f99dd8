#include "log/recordformat.h"

#include "log/gbkcodec.h"

namespace tilt {

namespace {

// The plain ASCII form of a character that GBK cannot hold; 0 for none, -1 to leave it out.
int asciiForm(char32_t c)
{
    if (QChar::category(c) == QChar::Other_Format)
        return -1; // right-to-left and left-to-right marks around an Arabic date, and the like
    if (const int digit = QChar::digitValue(c); digit >= 0 && digit <= 9)
        return '0' + digit;
    switch (c) {
    case U'\u066B': // Arabic decimal separator
        return '.';
    case U'\u066C': // Arabic thousands separator
    case U'\u060C': // Arabic comma
        return ',';
    case U'\u2044': // fraction slash
    case U'\u2215': // division slash
        return '/';
    case U'\u2010': case U'\u2011': case U'\u2012': case U'\u2013': case U'\u2212':
        return '-';
    case U'\u00A0': case U'\u202F': case U'\u2009':
        return ' ';
    default:
        break;
    }
    // A compatibility form whose decomposition is one ASCII character (fullwidth forms and
    // the like, where GBK lacks them).
    const QString decomposed = QStringView(QChar::fromUcs4(c)).toString().normalized(QString::NormalizationForm_KD);
    if (decomposed.size() == 1 && decomposed.at(0).unicode() > 0x20 && decomposed.at(0).unicode() < 0x7F)
        return decomposed.at(0).unicode();
    return 0;
}

} // namespace

QByteArray toGbk(const QString &text)
{
    QByteArray out;
    if (encodeGbk(text, out))
        return out;
    // Some character did not fit: encode character by character, so that each one that GBK
    // cannot hold gets its ASCII form.
    out.clear();
    QByteArray bytes;
    for (qsizetype i = 0; i < text.size();) {
        const qsizetype len = (text.at(i).isHighSurrogate() && i + 1 < text.size()
                               && text.at(i + 1).isLowSurrogate()) ? 2 : 1;
        const QStringView one = QStringView(text).mid(i, len);
        i += len;
        if (encodeGbk(one, bytes)) {
            out += bytes;
            continue;
        }
        const int ascii = asciiForm(len == 2 ? QChar::surrogateToUcs4(one[0], one[1]) : one[0].unicode());
        if (ascii > 0)
            out += char(ascii);
        else if (ascii == 0)
            out += '?';
    }
    return out;
}

QString fromGbk(const QByteArray &bytes)
{
    return decodeGbk(bytes);
}

QByteArray recordLine(qint64 recordNo, const QString &xText, const QString &yText,
                      const QString &stampDate, const QString &stampTime, bool damaged)
{
    const QString number = QString::number(recordNo).leftJustified(6, u' ');
    QString line = number + QStringLiteral("X轴：") + xText + QStringLiteral("  Y轴：") + yText
        + QStringLiteral("  ") + stampDate + QLatin1Char(' ') + stampTime;
    if (damaged)
        line += QString::fromUtf16(kDamagedMark);
    line += QStringLiteral("\r\n");
    return toGbk(line);
}

} // namespace tilt
