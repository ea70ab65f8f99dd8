#pragma once

#include <QStringView>

#include <cstdint>
#include <optional>

namespace tilt {

// The two ways the console reads a number that the operator typed.

// The port number box: the number at the start of the text. Blanks, tabs and line feeds are
// skipped wherever they stand; an optional sign, digits, one decimal point and an exponent
// introduced by E are read, or a whole number in hexadecimal after "&H" or in octal after
// "&O". Reading stops at the first other character; a text with no number reads 0.
double leadingNumber(QStringView text);

// The address box: the whole text as one number, blanks around it allowed. Empty text, or
// text with anything after the number, does not read.
std::optional<double> wholeNumber(QStringView text);

// Rounded to the nearest whole number, halves to the even neighbour; empty when the result
// falls outside [min, max] (or is not a number).
std::optional<long long> roundedInRange(double value, long long min, long long max);

// The port number of the port box: a signed 16-bit whole number, or empty.
std::optional<std::int16_t> portNumberFromText(QStringView text);
// The address of the address box: 0 to 255, or empty.
std::optional<std::uint8_t> addressFromText(QStringView text);

} // namespace tilt
