// The two readings of the operator's number boxes, on any text: as UTF-8 and as raw UTF-16
// (unpaired surrogates and all), and on numbers printed the way another program would.
#include "fuzzcheck.h"

#include "app/numbertext.h"

#include <QString>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

using namespace tilt;
using tilt::fuzz::ByteSource;

namespace {

bool sameDouble(double a, double b)
{
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b)
        || (std::isnan(a) && std::isnan(b));
}

QString withoutBlanks(const QString &text)
{
    QString out = text;
    out.remove(QLatin1Char(' ')).remove(QLatin1Char('\t')).remove(QLatin1Char('\n'));
    return out;
}

void checkReadings(const QString &text)
{
    const double leading = leadingNumber(text);
    FUZZ_CHECK(!std::isnan(leading));
    // Blanks, tabs and line feeds are skipped wherever they stand.
    FUZZ_CHECK(sameDouble(leadingNumber(withoutBlanks(text)), leading));

    const auto port = portNumberFromText(text);
    const bool portInRange = std::isfinite(leading)
        && std::nearbyint(leading) >= std::numeric_limits<std::int16_t>::min()
        && std::nearbyint(leading) <= std::numeric_limits<std::int16_t>::max();
    FUZZ_CHECK(port.has_value() == portInRange);
    if (port)
        FUZZ_CHECK(*port == std::nearbyint(leading));

    const auto whole = wholeNumber(text);
    if (whole) {
        FUZZ_CHECK(!std::isnan(*whole));
        // A text that reads as a whole reads the same as a leading number.
        FUZZ_CHECK(sameDouble(leadingNumber(text.trimmed()), *whole));
    }
    const auto address = addressFromText(text);
    if (address) {
        FUZZ_CHECK(whole.has_value());
        FUZZ_CHECK(*address == std::nearbyint(*whole));
    } else if (whole && std::nearbyint(*whole) >= 0 && std::nearbyint(*whole) <= 255) {
        FUZZ_CHECK(!"an address in range was refused");
    }
}

// A finite double printed with 17 significant digits names that double exactly.
void checkPrinted(double value)
{
    if (!std::isfinite(value))
        return;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", value);
    const QString text = QString::fromLatin1(buf);
    const auto whole = wholeNumber(text);
    FUZZ_CHECK(whole.has_value());
    FUZZ_CHECK(sameDouble(*whole, value));
    const auto padded = wholeNumber(u' ' + text + u'\t');
    FUZZ_CHECK(padded.has_value() && sameDouble(*padded, value));
    FUZZ_CHECK(sameDouble(leadingNumber(text + QStringLiteral("x1")), value));
}

// Hexadecimal and octal whole numbers read as their value.
void checkRadix(std::uint32_t value)
{
    const QString hex = QStringLiteral("&H") + QString::number(value, 16).toUpper();
    const QString oct = QStringLiteral("&o") + QString::number(value, 8);
    FUZZ_CHECK(wholeNumber(hex) == double(value));
    FUZZ_CHECK(wholeNumber(hex.toLower()) == double(value));
    FUZZ_CHECK(wholeNumber(oct) == double(value));
    FUZZ_CHECK(leadingNumber(oct + u'8') == double(value));
    FUZZ_CHECK(addressFromText(hex).has_value() == (value <= 255));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    checkReadings(QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size)));

    QString utf16(qsizetype(size / 2), Qt::Uninitialized);
    std::memcpy(utf16.data(), data, size / 2 * 2);
    checkReadings(utf16);

    ByteSource numbers(data, size);
    checkPrinted(numbers.value<double>());
    checkRadix(numbers.value<std::uint32_t>());
    return 0;
}
