/*
 * Parses numbers typed by the operator. Reader walks the text and, when told to, steps over
 * blanks; readNumber() consumes the longest number it finds at the reader's position;
 * leadingNumber() and wholeNumber() differ in whether blanks inside and text after the number are
 * tolerated. The port and address functions pass that result through roundedInRange() before
 * narrowing it to their small integer types.
 */
#include "app/numbertext.h"

#include "app/cnumeric.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

namespace tilt {

namespace {

bool isSkippedBlank(QChar c)
{
    return c == u' ' || c == u'\t' || c == u'\n';
}

bool isDigit(QChar c, int base)
{
    const char16_t u = c.unicode();
    if (base == 8)
        return u >= u'0' && u <= u'7';
    if (base == 16)
        return (u >= u'0' && u <= u'9') || (u >= u'a' && u <= u'f') || (u >= u'A' && u <= u'F');
    return u >= u'0' && u <= u'9';
}

int digitValue(QChar c)
{
    const char16_t u = c.unicode();
    if (u >= u'0' && u <= u'9')
        return u - u'0';
    if (u >= u'a' && u <= u'f')
        return u - u'a' + 10;
    return u - u'A' + 10;
}

double parseDecimal(const std::string &ascii)
{
    errno = 0;
    return strtodInCLocale(ascii.c_str());
}

// A cursor over the text that can pass over blanks, or not.
class Reader {
public:
    Reader(QStringView text, bool skipBlanks) : m_text(text), m_skip(skipBlanks) {}

    // Looks at a character without moving on; ahead counts characters after blanks are taken out,
    // so in "& H" peek(1) is H when blanks are skipped. Past the end it gives a null QChar, which
    // matches no digit, sign or letter, so callers need no end check.
    QChar peek(qsizetype ahead = 0)
    {
        qsizetype i = m_pos;
        for (;;) {
            skipFrom(i);
            if (i >= m_text.size())
                return QChar();
            if (ahead == 0)
                return m_text[i];
            --ahead;
            ++i;
        }
    }
    void next()
    {
        skipFrom(m_pos);
        if (m_pos < m_text.size())
            ++m_pos;
    }
    bool atEnd()
    {
        skipFrom(m_pos);
        return m_pos >= m_text.size();
    }

private:
    void skipFrom(qsizetype &i) const
    {
        while (m_skip && i < m_text.size() && isSkippedBlank(m_text[i]))
            ++i;
    }

    QStringView m_text;
    bool m_skip;
    qsizetype m_pos = 0;
};

// Reads "&H..." / "&O..." or a decimal number from the reader. Returns whether any number
// was read at all (a sign or point alone is not one).
bool readNumber(Reader &r, double &value)
{
    // The value grows in a double, so a long number loses low digits instead of wrapping round: FF
    // gives 15, then 15 * 16 + 15 = 255. A prefix without digits gives 0 and false.
    if (r.peek() == u'&' && (r.peek(1).toUpper() == u'H' || r.peek(1).toUpper() == u'O')) {
        const int base = r.peek(1).toUpper() == u'H' ? 16 : 8;
        r.next();
        r.next();
        bool any = false;
        value = 0;
        while (isDigit(r.peek(), base)) {
            value = value * base + digitValue(r.peek());
            r.next();
            any = true;
        }
        return any;
    }

    std::string ascii;
    if (r.peek() == u'+' || r.peek() == u'-') {
        ascii += char(r.peek().unicode());
        r.next();
    }
    bool digits = false;
    while (isDigit(r.peek(), 10)) {
        ascii += char(r.peek().unicode());
        r.next();
        digits = true;
    }
    if (r.peek() == u'.') {
        ascii += '.';
        r.next();
        while (isDigit(r.peek(), 10)) {
            ascii += char(r.peek().unicode());
            r.next();
            digits = true;
        }
    }
    if (!digits) {
        value = 0;
        return false;
    }
    // An exponent counts only when digits follow its letter and sign.
    if (r.peek().toUpper() == u'E') {
        // In "12E+" the character after the sign is no digit, so E stays unread: leadingNumber()
        // gives 12, while wholeNumber() refuses the text.
        const QChar afterE = r.peek(1);
        const bool signed_ = afterE == u'+' || afterE == u'-';
        if (isDigit(signed_ ? r.peek(2) : afterE, 10)) {
            ascii += 'e';
            r.next();
            if (signed_) {
                ascii += char(afterE.unicode());
                r.next();
            }
            while (isDigit(r.peek(), 10)) {
                ascii += char(r.peek().unicode());
                r.next();
            }
        }
    }
    value = parseDecimal(ascii);
    return true;
}

} // namespace

double leadingNumber(QStringView text)
{
    Reader r(text, true);
    double value = 0;
    // The return value can be ignored, as value is 0 when nothing was read. With blanks skipped,
    // "1 2" reads as 12.
    readNumber(r, value);
    return value;
}

std::optional<double> wholeNumber(QStringView text)
{
    Reader r(text.trimmed(), false);
    double value = 0;
    if (!readNumber(r, value) || !r.atEnd())
        return std::nullopt;
    return value;
}

std::optional<long long> roundedInRange(double value, long long min, long long max)
{
    // NaN would pass both comparisons below, and casting it to an integer is undefined.
    if (!std::isfinite(value))
        return std::nullopt;
    // The default rounding mode rounds halves to the even neighbour.
    const double r = std::nearbyint(value);
    // Tested on the rounded value and before the cast: with a maximum of 255, 255.4 becomes 255
    // and passes, 255.5 becomes 256 and does not.
    if (r < double(min) || r > double(max))
        return std::nullopt;
    return static_cast<long long>(r);
}

// Text without a number gives port 0, not empty; 40000 or &HFFFF (65535) lie above 32767 and give
// empty.
std::optional<std::int16_t> portNumberFromText(QStringView text)
{
    const auto n = roundedInRange(leadingNumber(text), std::numeric_limits<std::int16_t>::min(),
                                  std::numeric_limits<std::int16_t>::max());
    if (!n)
        return std::nullopt;
    return static_cast<std::int16_t>(*n);
}

std::optional<std::uint8_t> addressFromText(QStringView text)
{
    const auto v = wholeNumber(text);
    if (!v)
        return std::nullopt;
    const auto n = roundedInRange(*v, 0, 255);
    if (!n)
        return std::nullopt;
    return static_cast<std::uint8_t>(*n);
}

} // namespace tilt
