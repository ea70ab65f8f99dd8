/*
 * Turns the text of a run's files into numbers: one parser for a log's lines, one for a CSV's
 * rows, and a test that tells from a file's first bytes which of the two it is. Both parsers go
 * left to right over a string_view and read angles as integers, so no floating-point rounding
 * comes in. Nothing is kept between calls. A false result may leave the output partly filled, so
 * its fields count only after true.
 */
#include "replay/replayformat.h"

#include <algorithm>
#include <limits>

namespace tilt {

namespace {

// "X轴：", "  Y轴：" and "  校验错误" in GBK, and in UTF-8 for a log an editor converted.
struct Marks {
    std::string_view x, y, damaged;
};
constexpr Marks kGbkMarks{"X\xD6\xE1\xA3\xBA", "  Y\xD6\xE1\xA3\xBA", "  \xD0\xA3\xD1\xE9\xB4\xED\xCE\xF3"};
constexpr Marks kUtf8Marks{"X\xE8\xBD\xB4\xEF\xBC\x9A", "  Y\xE8\xBD\xB4\xEF\xBC\x9A",
                           "  \xE6\xA0\xA1\xE9\xAA\x8C\xE9\x94\x99\xE8\xAF\xAF"};

// A plain ASCII test: bytes of GBK or UTF-8 text can be negative as char, which std::isdigit does
// not take.
bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Digits from `pos`; false when there are none or more than `maxDigits`.
bool readNumber(std::string_view s, std::size_t &pos, int maxDigits, qint64 &value)
{
    const std::size_t start = pos;
    value = 0;
    while (pos < s.size() && isDigit(s[pos])) {
        // No caller allows more than 18 digits, which keeps value within qint64.
        if (int(pos - start) >= maxDigits)
            return false;
        value = value * 10 + (s[pos] - '0');
        ++pos;
    }
    return pos > start;
}

// A number as the log and the CSV write it: [-]<digits><separator><decimals>, the separator
// being whatever the writer's locale had (one to four bytes that are no digit, sign or space),
// with `minDecimals` to `maxDecimals` decimals; `out` in units of 10^-digits.
bool parseFixed(std::string_view s, int digits, int minDecimals, int maxDecimals, std::int32_t &out)
{
    std::size_t pos = 0;
    // Kept apart from the digits, since the whole part of -0.500 is 0 and cannot hold a sign.
    const bool negative = !s.empty() && s[0] == '-';
    if (negative)
        ++pos;
    qint64 whole = 0;
    if (!readNumber(s, pos, 5, whole))
        return false;
    const std::size_t sep = pos;
    while (pos < s.size() && !isDigit(s[pos]) && s[pos] != ' ' && s[pos] != '-')
        ++pos;
    const std::size_t decimals = s.size() - pos;
    if (pos == sep || pos - sep > 4 || decimals < std::size_t(minDecimals) || decimals > std::size_t(maxDecimals))
        return false;
    qint64 frac = 0;
    if (!readNumber(s, pos, maxDecimals, frac) || pos != s.size())
        return false;
    qint64 unit = 1;
    for (int i = 0; i < digits; ++i)
        unit *= 10;
    // Pads the decimals to the unit: -12.345 at six digits gives whole 12 and frac 345, then
    // 345000, and the value -12345000. maxDecimals must not exceed digits, or frac would be too
    // large for the unit.
    for (std::size_t i = decimals; i < std::size_t(digits); ++i)
        frac *= 10;
    const qint64 value = (whole * unit + frac) * (negative ? -1 : 1);
    // In millionths, 32 bits end near 2147.48 degrees, so 2148.000 passes the digit limit and is
    // refused here.
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
        return false;
    out = std::int32_t(value);
    return true;
}

// The log's angles: exactly three decimals, read as millionths.
bool parseLogAngle(std::string_view s, std::int32_t &microDeg)
{
    return parseFixed(s, 6, 3, 3, microDeg);
}

// Checks the length itself, so callers may pass a position at or beyond the end. Ranges, such as
// hours up to 23, are left to them.
bool twoDigits(std::string_view s, std::size_t at, int &value)
{
    if (at + 2 > s.size() || !isDigit(s[at]) || !isDigit(s[at + 1]))
        return false;
    value = (s[at] - '0') * 10 + (s[at + 1] - '0');
    return true;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
qint64 daysFromCivil(qint64 y, unsigned m, unsigned d)
{
    // January and February count to the year before, which puts the leap day last. Years then go
    // in eras of 400, each 146097 days long. 1970-01-01 becomes year 1969, era 4, yoe 369, doy
    // 306, doe 135080, and 584388 + 135080 - 719468 is 0.
    y -= m <= 2;
    const qint64 era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = unsigned(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + qint64(doe) - 719468;
}

// "2026-12-22T14:05:01.123+01:00" (milliseconds and the offset as the writer gives them;
// seconds without a fraction, "Z" and no offset at all are taken too).
bool parseIsoTime(std::string_view s, qint64 &utcMs, qint32 &offsetS, bool &localTime)
{
    if (s.size() < 19 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != ' ') || s[13] != ':' || s[16] != ':')
        return false;
    qint64 year = 0;
    std::size_t p = 0;
    if (!readNumber(s.substr(0, 4), p, 4, year) || p != 4)
        return false;
    int mo, d, h, mi, sec;
    if (!twoDigits(s, 5, mo) || !twoDigits(s, 8, d) || !twoDigits(s, 11, h) || !twoDigits(s, 14, mi)
        || !twoDigits(s, 17, sec))
        return false;
    // The time axis counts nanoseconds in 64 bits (1678 to 2262): a reading's year is well inside.
    if (year < 1900 || year > 2200 || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60)
        return false;
    std::size_t pos = 19;
    int ms = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        int digits = 0;
        while (pos < s.size() && isDigit(s[pos])) {
            // Decimals past the third are dropped, not rounded: .1239 gives 123, and .5 is filled
            // up to 500 below.
            if (digits < 3)
                ms = ms * 10 + (s[pos] - '0');
            ++digits;
            ++pos;
        }
        if (digits == 0)
            return false;
        for (; digits < 3; ++digits)
            ms *= 10;
    }
    offsetS = 0;
    localTime = false;
    if (pos == s.size()) {
        localTime = true; // no offset: the writer's wall time, for the caller to place
    } else if (pos < s.size() && s[pos] == 'Z') {
        ++pos;
    } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        int oh, om;
        if (!twoDigits(s, pos + 1, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !twoDigits(s, pos + 4, om)
            || oh > 14 || om > 59)
            return false;
        offsetS = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return false;
    }
    if (pos != s.size())
        return false;
    const qint64 days = daysFromCivil(year, unsigned(mo), unsigned(d));
    // The offset is taken off, so 14:05:01.123+01:00 is 13:05:01.123 UTC. With localTime set the
    // offset is 0 and utcMs still holds the wall time, which csvTimeNs places in the zone.
    utcMs = ((days * 86400 + h * 3600 + mi * 60 + sec) - offsetS) * 1000 + ms;
    return true;
}

// ok is only ever cleared, so a caller can take several fields in a row and test once. A line's
// last field has no comma after it and must be taken from rest.
std::string_view nextField(std::string_view &rest, bool &ok)
{
    const std::size_t comma = rest.find(',');
    if (comma == std::string_view::npos) {
        ok = false;
        return {};
    }
    const std::string_view field = rest.substr(0, comma);
    rest.remove_prefix(comma + 1);
    return field;
}

bool wholeNumber(std::string_view s, int maxDigits, qint64 &value)
{
    std::size_t pos = 0;
    return readNumber(s, pos, maxDigits, value) && pos == s.size();
}

// Lines are split at the line feed, so a file with CRLF ends leaves a carriage return behind.
std::string_view chompLine(std::string_view line)
{
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    return line;
}

} // namespace

QString formatName(ReplayFormat format)
{
    return format == ReplayFormat::Csv ? QStringLiteral("CSV") : QStringLiteral("记录文件");
}

std::string_view withoutBom(std::string_view text)
{
    return text.starts_with(kUtf8Bom) ? text.substr(kUtf8Bom.size()) : text;
}

// Finds the fixed marks and parses what lies between them: record number, X mark, angle, Y mark,
// angle, two spaces, then date, time and perhaps the damaged mark.
bool parseLogLine(std::string_view line, LogLine &out)
{
    line = chompLine(line);
    std::size_t pos = 0;
    if (!readNumber(line, pos, 18, out.recordNo))
        return false;
    while (pos < line.size() && line[pos] == ' ')
        ++pos;
    // Decided afresh for each line by its X mark; the Y and damaged marks must then be in the same
    // encoding.
    out.utf8 = line.substr(pos, kUtf8Marks.x.size()) == kUtf8Marks.x;
    const Marks &marks = out.utf8 ? kUtf8Marks : kGbkMarks;
    if (line.substr(pos, marks.x.size()) != marks.x)
        return false;
    pos += marks.x.size();
    const std::size_t yMark = line.find(marks.y, pos);
    if (yMark == std::string_view::npos || !parseLogAngle(line.substr(pos, yMark - pos), out.xMicroDeg))
        return false;
    pos = yMark + marks.y.size();
    const std::size_t yEnd = line.find("  ", pos);
    if (yEnd == std::string_view::npos || !parseLogAngle(line.substr(pos, yEnd - pos), out.yMicroDeg))
        return false;
    std::string_view stamps = line.substr(yEnd + 2);
    // Cut off before the time is looked for, since the time is found as the last word.
    out.damaged = stamps.size() > marks.damaged.size() && stamps.ends_with(marks.damaged);
    if (out.damaged)
        stamps.remove_suffix(marks.damaged.size());
    // The time is the last word; the date (which may hold spaces: "24 Dec 2026") is the rest.
    const std::size_t space = stamps.rfind(' ');
    if (space == std::string_view::npos || space == 0 || space > 40)
        return false;
    const std::string_view time = stamps.substr(space + 1);
    // Two digits at each end, as in 14:05, with one or two bytes between them for the writer's
    // separator.
    if (time.size() < 5 || time.size() > 6 || !twoDigits(time, 0, out.hour) || !twoDigits(time, time.size() - 2, out.minute)
        || out.hour > 23 || out.minute > 59)
        return false;
    out.date = stamps.substr(0, space);
    return true;
}

bool parseCsvLine(std::string_view line, CsvLine &out)
{
    std::string_view rest = chompLine(line);
    bool ok = true;
    const std::string_view time = nextField(rest, ok);
    const std::string_view record = nextField(rest, ok);
    const std::string_view address = nextField(rest, ok);
    const std::string_view x = nextField(rest, ok);
    const std::string_view y = nextField(rest, ok);
    const std::string_view rawX = nextField(rest, ok);
    const std::string_view rawY = nextField(rest, ok);
    // checksum_ok, then temperature_c where the file has the column.
    const std::size_t comma = rest.find(',');
    const std::string_view check = rest.substr(0, comma);
    // A file without the column and a row with the field empty both give an empty view, and so no
    // temperature.
    const std::string_view temperature = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (!ok || (check != "1" && check != "0"))
        return false;
    qint64 n = 0;
    if (!parseIsoTime(time, out.utcMs, out.utcOffsetS, out.localTime) || !wholeNumber(record, 18, out.recordNo))
        return false;
    out.addressKnown = !address.empty();
    if (address.empty()) {
        out.address = 0;
    } else if (!wholeNumber(address, 3, n) || n > 255) {
        return false;
    } else {
        out.address = std::uint8_t(n);
    }
    // Degrees with up to six decimals (three from this sensor's frames).
    if (!parseFixed(x, 6, 1, 6, out.xMicroDeg) || !parseFixed(y, 6, 1, 6, out.yMicroDeg))
        return false;
    // Both raw fields empty means not known. With one filled the other must be too, as wholeNumber
    // refuses an empty text.
    out.rawKnown = !(rawX.empty() && rawY.empty());
    out.xRaw = out.yRaw = 0;
    if (out.rawKnown) {
        if (!wholeNumber(rawX, 5, n) || n > 65535)
            return false;
        out.xRaw = std::uint16_t(n);
        if (!wholeNumber(rawY, 5, n) || n > 65535)
            return false;
        out.yRaw = std::uint16_t(n);
    }
    out.checksumOk = check == "1";
    // Clears what an earlier row may have left when out is used again.
    out.temperatureMilliC.reset();
    if (!temperature.empty()) {
        std::int32_t milliC = 0;
        if (!parseFixed(temperature, 3, 1, 3, milliC))
            return false;
        out.temperatureMilliC = milliC;
    }
    return true;
}

// Compares the whole line, so a byte order mark has to be off first, as in sniffFormat.
bool isCsvHeader(std::string_view line)
{
    line = chompLine(line);
    return line == kCsvHeader || line == kCsvHeaderWithoutTemperature;
}

Sniffed sniffFormat(std::string_view head, bool complete)
{
    head = withoutBom(head);
    if (head.empty())
        return {ReplayFormat::Log, {}};
    const std::size_t firstEnd = head.find('\n');
    if (isCsvHeader(head.substr(0, firstEnd)))
        return {ReplayFormat::Csv, {}};
    // Look at the whole lines of the head (the last one too when the head is the whole file).
    int lines = 0;
    int records = 0;
    std::size_t pos = 0;
    LogLine rec;
    while (pos < head.size() && lines < 200) {
        const std::size_t end = head.find('\n', pos);
        // The head may stop in the middle of a line, which would not parse and would count against
        // the file.
        if (end == std::string_view::npos && !complete)
            break;
        const std::string_view line = head.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        pos = end == std::string_view::npos ? head.size() : end + 1;
        ++lines;
        if (parseLogLine(line, rec))
            ++records;
    }
    // At least half of the lines looked at must be records: 50 of 100 pass, 49 do not.
    if (records > 0 && records * 2 >= lines)
        return {ReplayFormat::Log, {}};
    if (lines == 0)
        return {{}, QStringLiteral("开头 %1 KB 内没有换行，不是记录文件或 CSV").arg(head.size() / 1024)};
    if (records == 0)
        return {{}, QStringLiteral("开头 %1 行没有一行是记录，不是记录文件或 CSV").arg(lines)};
    return {{}, QStringLiteral("开头 %1 行只有 %2 行是记录，不像记录文件").arg(lines).arg(records)};
}

} // namespace tilt
