/*
 * Turns the text of a map file into sensors with checked registers, angle spans and planned reads,
 * and converts between raw register words and scaled values. parseLineMap goes through the text
 * line by line and stops at the first fault. The keys of an open section gather in the newest
 * SensorMap and in a few locals. The next heading or the end of the text closes the section, and
 * only then are its spans and reads worked out, because its keys may come in any order.
 * decodeValue and encodeValue keep no state and must agree on how a word order lays out the bytes.
 */
#include "modbus/registermap.h"

#include "protocol/quoted.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>

namespace tilt::modbus {

namespace {

// The four bytes A (highest) to D of a 32-bit value from two registers as the order lays them.
std::uint32_t wordsToValue(std::uint16_t r0, std::uint16_t r1, WordOrder order)
{
    // Split by shifts, high byte of each register first, so the result does not depend on the byte
    // order of the machine.
    const std::uint8_t b[4] = {std::uint8_t(r0 >> 8), std::uint8_t(r0 & 0xFF), std::uint8_t(r1 >> 8), std::uint8_t(r1 & 0xFF)};
    // Positions on the wire of A, B, C and D.
    static constexpr int kAt[4][4] = {{0, 1, 2, 3}, {2, 3, 0, 1}, {1, 0, 3, 2}, {3, 2, 1, 0}};
    // The order is the row number, so the rows must stay in the sequence in which WordOrder
    // declares its values. With r0 = 0x1234, r1 = 0x5678 and cdab, the row 2, 3, 0, 1 picks 56,
    // 78, 12, 34 and gives 0x56781234.
    const int *at = kAt[int(order)];
    return std::uint32_t(b[at[0]]) << 24 | std::uint32_t(b[at[1]]) << 16 | std::uint32_t(b[at[2]]) << 8 | b[at[3]];
}

// The inverse of wordsToValue: the same table is used to place bytes instead of picking them, so a
// change to one table must be made in the other. 0x56781234 as cdab gives r0 = 0x1234 and r1 =
// 0x5678 again.
void valueToWords(std::uint32_t v, WordOrder order, std::uint16_t &r0, std::uint16_t &r1)
{
    static constexpr int kAt[4][4] = {{0, 1, 2, 3}, {2, 3, 0, 1}, {1, 0, 3, 2}, {3, 2, 1, 0}};
    const int *at = kAt[int(order)];
    std::uint8_t b[4] = {};
    for (int i = 0; i < 4; ++i)
        b[at[i]] = std::uint8_t(v >> (24 - 8 * i));
    r0 = std::uint16_t(b[0] << 8 | b[1]);
    r1 = std::uint16_t(b[2] << 8 | b[3]);
}

// Returns a view into the caller's text, which must outlive it. A carriage return is dropped at
// the end only, which lets files with CR LF line ends parse like those with LF.
std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// Splits at runs of spaces and tabs, so the result holds no empty word and blank input gives an
// empty list. The words are views into `s`.
std::vector<std::string_view> words(std::string_view s)
{
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    while (pos < s.size()) {
        while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t'))
            ++pos;
        const std::size_t start = pos;
        while (pos < s.size() && s[pos] != ' ' && s[pos] != '\t')
            ++pos;
        if (pos > start)
            out.push_back(s.substr(start, pos - start));
    }
    return out;
}

// Accepts the text only when the number fills it completely and lies within lo to hi; `out` is
// untouched otherwise. from_chars skips no blanks and takes no plus sign, so "+5", "5x" and an
// empty text are refused, and a number too large for T is an error rather than a wrapped value.
template <typename T>
bool wholeNumber(std::string_view s, T lo, T hi, T &out)
{
    T v{};
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size() || v < lo || v > hi)
        return false;
    out = v;
    return true;
}

// Reads with a decimal point whatever the system's locale. from_chars also understands "inf" and
// "nan", so the finite check is what keeps them out of scales, offsets and ranges.
bool realNumber(std::string_view s, double &out)
{
    double v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v))
        return false;
    out = v;
    return true;
}

// Ten significant digits are just enough to show the reading limit, 2147.483647, in full.
std::string degreesText(double v)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.10g", v);
    return text;
}

// Only an exactly symmetric span gets the short form: ±90 is written "±90°", while an int16 at
// scale 0.01 is written "-327.68° to 327.67°".
std::string spanText(const AngleSpan &span)
{
    if (span.lo == -span.hi)
        return "±" + degreesText(span.hi) + "°";
    return degreesText(span.lo) + "° to " + degreesText(span.hi) + "°";
}

// "90" for ±90°, or "-10, 80": the angles the sensor reports, low before high.
bool parseRange(std::string_view text, AngleSpan &out)
{
    const std::size_t comma = text.find(',');
    if (comma == std::string_view::npos) {
        double r = 0;
        // A single number is a half-width, so zero or a negative one describes no range.
        if (!realNumber(trim(text), r) || r <= 0)
            return false;
        out = {-r, r};
        return true;
    }
    double lo = 0, hi = 0;
    // Only the first comma splits, so in "1, 2, 3" the second part is "2, 3", which is no number
    // and is refused. Equal or reversed bounds are refused as well.
    if (!realNumber(trim(text.substr(0, comma)), lo) || !realNumber(trim(text.substr(comma + 1)), hi) || lo >= hi)
        return false;
    out = {lo, hi};
    return true;
}

// "input 0 float32 abcd": the kind, the address, the type and, for 32-bit types, the order.
std::string parseValue(std::string_view text, RegisterField &field)
{
    // Returns an empty string on success, else the reason without the key's name, which
    // parseLineMap puts in front. A failure may leave `field` partly filled. Scale and offset are
    // not touched here, so they may be set before or after.
    const std::vector<std::string_view> w = words(text);
    if (w.size() < 3 || w.size() > 4)
        return "expected <input|holding> <address> <type> [<order>], e.g. input 0 float32 abcd, got " + quoted(text);
    if (w[0] == "input")
        field.kind = Function::ReadInput;
    else if (w[0] == "holding")
        field.kind = Function::ReadHolding;
    else
        return "expected the register kind input or holding, got " + quoted(w[0]);
    if (!wholeNumber<std::uint16_t>(w[1], 0, 65535, field.address))
        return "expected the register's address as on the wire, 0 to 65535 (0-based), got " + quoted(w[1]);
    static const std::map<std::string_view, ValueType> kTypes = {{"int16", ValueType::Int16},   {"uint16", ValueType::Uint16},
                                                                 {"int32", ValueType::Int32},   {"uint32", ValueType::Uint32},
                                                                 {"float32", ValueType::Float32}};
    const auto t = kTypes.find(w[2]);
    if (t == kTypes.end())
        return "expected the type int16, uint16, int32, uint32 or float32, got " + quoted(w[2]);
    field.type = t->second;
    // Applies when no order is written, and stays for 16-bit types, which have none.
    field.order = WordOrder::Abcd;
    if (w.size() == 4) {
        static const std::map<std::string_view, WordOrder> kOrders = {
            {"abcd", WordOrder::Abcd}, {"cdab", WordOrder::Cdab}, {"badc", WordOrder::Badc}, {"dcba", WordOrder::Dcba}};
        const auto o = kOrders.find(w[3]);
        // registers() goes by the type, so the type has to be stored before this test. It comes
        // before the lookup's result is used, so a 16-bit type with any fourth word gets this
        // message.
        if (field.registers() == 1)
            return std::string("a 16-bit type has no word order, got ") + quoted(w[3]);
        if (o == kOrders.end())
            return "expected the order abcd, cdab, badc or dcba, got " + quoted(w[3]);
        field.order = o->second;
    }
    // Added as int, since a 16-bit sum would wrap to a small number. A float32 at 65534 ends at
    // 65536 and fits; at 65535 it would end at 65537 and is refused.
    if (int(field.address) + field.registers() > 65536)
        return "the value runs past register 65535";
    return {};
}

} // namespace

// `r` must hold at least field.registers() words, as the length is not checked here. The bits are
// first read as the field's type and only then scaled: the word 0xFFF6 is -10 as int16, which
// gives -0.1 at scale 0.01, but 65526 as uint16.
double decodeValue(const RegisterField &field, std::span<const std::uint16_t> r)
{
    double raw = 0;
    switch (field.type) {
    case ValueType::Int16: raw = std::int16_t(r[0]); break;
    case ValueType::Uint16: raw = r[0]; break;
    case ValueType::Int32: raw = std::int32_t(wordsToValue(r[0], r[1], field.order)); break;
    case ValueType::Uint32: raw = wordsToValue(r[0], r[1], field.order); break;
    case ValueType::Float32: raw = std::bit_cast<float>(wordsToValue(r[0], r[1], field.order)); break;
    }
    return raw * field.scale + field.offset;
}

// Scale and offset are not undone here: `raw` is the register value itself and must lie within the
// type's range. Integer types round to the nearest whole number, halves away from zero. A 16-bit
// type returns one word, the others two: float32 1.0 is 0x3F800000, which as cdab becomes 0x0000,
// 0x3F80.
std::vector<std::uint16_t> encodeValue(const RegisterField &field, double raw)
{
    std::uint32_t v = 0;
    switch (field.type) {
    case ValueType::Int16: return {std::uint16_t(std::int16_t(std::lround(raw)))};
    case ValueType::Uint16: return {std::uint16_t(std::lround(raw))};
    case ValueType::Int32: v = std::uint32_t(std::int32_t(std::lround(raw))); break;
    // llround, because long has only 32 bits on some platforms and could not hold the upper half
    // of the uint32 range.
    case ValueType::Uint32: v = std::uint32_t(std::llround(raw)); break;
    case ValueType::Float32: v = std::bit_cast<std::uint32_t>(float(raw)); break;
    }
    std::uint16_t r0 = 0, r1 = 0;
    valueToWords(v, field.order, r0, r1);
    return {r0, r1};
}

AngleSpan fieldSpan(const RegisterField &field)
{
    double lo = 0, hi = 0;
    switch (field.type) {
    case ValueType::Int16: lo = -32768, hi = 32767; break;
    case ValueType::Uint16: lo = 0, hi = 65535; break;
    case ValueType::Int32: lo = -2147483648.0, hi = 2147483647.0; break;
    case ValueType::Uint32: lo = 0, hi = 4294967295.0; break;
    case ValueType::Float32: lo = -double(std::numeric_limits<float>::max()), hi = double(std::numeric_limits<float>::max()); break;
    }
    double a = lo * field.scale + field.offset, b = hi * field.scale + field.offset;
    // A negative scale turns the ends around: int16 at scale -0.01 gives 327.68 and -327.67 before
    // the swap.
    if (a > b)
        std::swap(a, b);
    // uint16 at scale 0.1 reaches 6553.5, so its upper end is cut to 2147.483647.
    return {std::clamp(a, -kReadingLimitDeg, kReadingLimitDeg), std::clamp(b, -kReadingLimitDeg, kReadingLimitDeg)};
}

std::vector<Read> planReads(const SensorMap &sensor)
{
    // Pointers into `sensor`, used only during this call.
    std::vector<const RegisterField *> values{&sensor.x, &sensor.y};
    if (sensor.temperature)
        values.push_back(&*sensor.temperature);
    std::vector<Read> reads;
    for (const Function kind : {Function::ReadInput, Function::ReadHolding}) {
        std::vector<std::pair<int, int>> spans; // [first, end) registers
        for (const RegisterField *v : values)
            if (v->kind == kind)
                spans.emplace_back(v->address, v->address + v->registers());
        // Sorting by first register lets one pass do the joining, since no later value can start
        // before the read that is open.
        std::sort(spans.begin(), spans.end());
        for (const auto &[first, end] : spans) {
            // The length counts from the read's start to the value's end, so registers lying in
            // between are fetched too. Float32 values at 0 and 2 and an int16 at 10 make one read
            // of 11 registers. With the limit at 125, a float32 at 123 still joins a read from 0,
            // while one at 124 opens a new read. The kind is compared because input and holding
            // registers need separate requests.
            if (!reads.empty() && reads.back().kind == kind && end - reads.back().start <= kMaxReadCount) {
                reads.back().count = std::uint16_t(std::max<int>(reads.back().count, end - reads.back().start));
                continue;
            }
            reads.push_back({kind, std::uint16_t(first), std::uint16_t(end - first)});
        }
    }
    return reads;
}

// On failure `error` is set and `map` holds whatever was read up to then, so a caller must look at
// `error` first. Keys left out of [line] keep the defaults of LineMap.
ParsedMap parseLineMap(std::string_view text)
{
    ParsedMap out;
    LineMap &map = out.map;
    enum class Section { None, Line, Sensor } section = Section::None;
    // Points into map.sensors, whose push_back may move the elements, so it is taken anew after
    // each one is added.
    SensorMap *sensor = nullptr;
    bool seenLine = false;
    // The keys met in the open section: they reveal repeats, and they tell whether x and y were
    // given, which the default-filled fields cannot.
    std::vector<std::string> sensorKeys;
    std::optional<AngleSpan> range;
    int rangeLine = 0;
    const auto fail = [&out](int line, const std::string &why) {
        out.error = "line " + std::to_string(line) + ": " + why;
        return out;
    };
    // A section's own faults are said at its heading, a range beyond its registers at the range.
    int faultLine = 0;
    // Closes the open sensor section and returns the fault, if there is one, with its line in
    // faultLine. It does nothing when no sensor is open, as after [line]. It has to wait for the
    // section's end because a scale written below x still changes what the registers reach.
    const auto finishSensor = [&]() -> std::string {
        if (!sensor)
            return {};
        faultLine = sensor->line;
        const bool hasX = std::find(sensorKeys.begin(), sensorKeys.end(), "x") != sensorKeys.end();
        const bool hasY = std::find(sensorKeys.begin(), sensorKeys.end(), "y") != sensorKeys.end();
        if (!hasX || !hasY)
            return "[sensor " + std::to_string(sensor->address) + "] has no " + (hasX ? "y" : "x") + " register";
        const bool hasTemperatureScale = std::find(sensorKeys.begin(), sensorKeys.end(), "temperature.scale") != sensorKeys.end();
        if (hasTemperatureScale && !sensor->temperature)
            return "[sensor " + std::to_string(sensor->address) + "] has temperature.scale but no temperature register";
        sensor->xSpan = fieldSpan(sensor->x);
        sensor->ySpan = fieldSpan(sensor->y);
        if (range) {
            for (const auto &[axis, span] : {std::pair("x", &sensor->xSpan), std::pair("y", &sensor->ySpan)}) {
                // A range may narrow the registers' reach but not widen it. An int16 at scale
                // 0.001 reaches only -32.768 to 32.767, so "range = 90" is refused, and the fault
                // is placed on the range's line.
                if (range->lo < span->lo || range->hi > span->hi) {
                    faultLine = rangeLine;
                    return "range: " + spanText(*range) + " is beyond what " + axis + "'s registers can hold (" + spanText(*span) + ")";
                }
            }
            sensor->xSpan = sensor->ySpan = *range;
        }
        sensor->reads = planReads(*sensor);
        return {};
    };
    // Held apart from the field because temperature.scale may come before temperature, when there
    // is no field to store it in, and the emplace for that key would reset it.
    double temperatureScale = 1;
    double temperatureOffset = 0;
    int lineNo = 0;
    std::size_t pos = 0;
    // With <= the last line is read even without a line break after it. Text that ends in a break,
    // or is empty, gives one more blank line, which is skipped.
    while (pos <= text.size()) {
        const std::size_t end = std::min(text.find('\n', pos), text.size());
        const std::string_view line = trim(text.substr(pos, end - pos));
        pos = end + 1;
        ++lineNo;
        // Only whole lines are comments: a # behind a value belongs to the value, so "baud = 9600
        // # slow" is refused.
        if (line.empty() || line.front() == '#' || line.front() == ';')
            continue;
        if (line.front() == '[') {
            // This also stops a lone "[", so the line has at least two characters when the
            // brackets are cut off below.
            if (line.back() != ']')
                return fail(lineNo, "a section's name ends with ], got " + quoted(line));
            // Has to happen before `sensor` is cleared, as the two locals are reset for the next
            // section.
            if (sensor && sensor->temperature) {
                sensor->temperature->scale = temperatureScale;
                sensor->temperature->offset = temperatureOffset;
            }
            if (const std::string e = finishSensor(); !e.empty())
                return fail(faultLine, e);
            // Cleared so that a [line] after a sensor does not close the same sensor a second
            // time.
            sensor = nullptr;
            const std::vector<std::string_view> w = words(line.substr(1, line.size() - 2));
            if (w.size() == 1 && w[0] == "line") {
                if (seenLine)
                    return fail(lineNo, "[line] is given twice");
                seenLine = true;
                section = Section::Line;
                continue;
            }
            int address = 0;
            if (w.size() != 2 || w[0] != "sensor" || !wholeNumber(w[1], 1, 247, address))
                return fail(lineNo, "expected [line] or [sensor N] with a slave address N of 1 to 247, got " + quoted(line));
            for (const SensorMap &s : map.sensors)
                if (s.address == address)
                    return fail(lineNo, "[sensor " + std::to_string(address) + "] is given twice (first on line " + std::to_string(s.line) + ")");
            map.sensors.push_back({});
            sensor = &map.sensors.back();
            sensor->address = std::uint8_t(address);
            sensor->line = lineNo;
            // Everything kept per section starts afresh; otherwise the second sensor's x would
            // count as a repeat and it would take over the first one's range.
            sensorKeys.clear();
            temperatureScale = 1;
            temperatureOffset = 0;
            range.reset();
            section = Section::Sensor;
            continue;
        }
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos)
            return fail(lineNo, "expected key = value, got " + quoted(line));
        const std::string_view key = trim(line.substr(0, eq));
        const std::string_view value = trim(line.substr(eq + 1));
        if (section == Section::None)
            return fail(lineNo, "a key before any section: " + quoted(key) + " belongs in [line] or a [sensor N]");
        if (section == Section::Line) {
            if (key == "baud") {
                if (!wholeNumber(value, 300, 1'000'000, map.timing.baud))
                    return fail(lineNo, "baud: expected 300 to 1000000, got " + quoted(value));
            } else if (key == "parity") {
                if (value == "none")
                    map.timing.parity = Parity::None;
                else if (value == "even")
                    map.timing.parity = Parity::Even;
                else if (value == "odd")
                    map.timing.parity = Parity::Odd;
                else
                    return fail(lineNo, "parity: expected none, even or odd, got " + quoted(value));
            } else if (key == "stop") {
                if (!wholeNumber(value, 1, 2, map.timing.stopBits))
                    return fail(lineNo, "stop: expected 1 or 2, got " + quoted(value));
            } else if (key == "turnaround-ms") {
                if (!wholeNumber(value, 0, 10000, map.turnaroundMs))
                    return fail(lineNo, "turnaround-ms: expected 0 to 10000, got " + quoted(value));
            } else {
                return fail(lineNo, "[line] has no key " + quoted(key) + " (baud, parity, stop, turnaround-ms)");
            }
            continue;
        }
        if (std::find(sensorKeys.begin(), sensorKeys.end(), key) != sensorKeys.end())
            return fail(lineNo, quoted(key) + " is given twice in [sensor " + std::to_string(sensor->address) + "]");
        sensorKeys.emplace_back(key);
        std::string e;
        if (key == "x") {
            e = parseValue(value, sensor->x);
        } else if (key == "y") {
            e = parseValue(value, sensor->y);
        } else if (key == "temperature") {
            // The field must exist before parseValue can fill it.
            sensor->temperature.emplace();
            e = parseValue(value, *sensor->temperature);
        } else if (key == "scale" || key == "offset" || key == "temperature.scale" || key == "temperature.offset") {
            double v = 0;
            // A scale of 0 would turn every register value into the bare offset.
            if (!realNumber(value, v) || ((key == "scale" || key == "temperature.scale") && v == 0))
                e = std::string(key) + ": expected a number" + (key.ends_with("scale") ? " other than 0" : "") + ", got " + quoted(value);
            else if (key == "scale")
                sensor->x.scale = sensor->y.scale = v;
            else if (key == "offset")
                sensor->x.offset = sensor->y.offset = v;
            else if (key == "temperature.scale")
                temperatureScale = v;
            else
                temperatureOffset = v;
        } else if (key == "range") {
            AngleSpan r;
            if (!parseRange(value, r))
                e = "range: expected the degrees the sensor reports, 90 for ±90 or low, high as -10, 80, got " + quoted(value);
            range = r;
            rangeLine = lineNo;
        } else {
            e = "[sensor N] has no key " + quoted(key) + " (x, y, scale, offset, range, temperature, temperature.scale, temperature.offset)";
        }
        // parseValue does not know which key it reads for, so its messages get the name here; the
        // other messages already carry theirs.
        if (!e.empty())
            return fail(lineNo, (key == "x" || key == "y" || key == "temperature" ? std::string(key) + ": " : std::string()) + e);
    }
    // No heading follows the last section, so the steps taken at a heading are repeated here. Both
    // places must change together.
    if (sensor && sensor->temperature) {
        sensor->temperature->scale = temperatureScale;
        sensor->temperature->offset = temperatureOffset;
    }
    if (const std::string e = finishSensor(); !e.empty())
        return fail(faultLine, e);
    if (map.sensors.empty()) {
        // Belongs to no line, so this error carries no line number. An empty text and one with
        // only [line] end here.
        out.error = "no [sensor N] section: the file names no sensor";
        return out;
    }
    return out;
}

} // namespace tilt::modbus
