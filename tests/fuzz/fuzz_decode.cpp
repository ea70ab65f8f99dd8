// The measurement frame from the console's side: any 15 bytes decode, and what the console
// shows of them (hex dump, values, angles, checksum verdict) says exactly what the bytes say.
#include "fuzzcheck.h"

#include "protocol/frames.h"
#include "protocol/measurement.h"

#include <span>
#include <string>
#include <string_view>

using namespace tilt;
using tilt::fuzz::ByteSource;

namespace {

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The dump reads back to the bytes it was made of: one token per byte, upper-case hex,
// no leading zero, each token followed by exactly one space.
void checkDump(const std::string &dump, std::span<const std::uint8_t> bytes)
{
    std::size_t spaces = 0;
    for (char c : dump)
        spaces += c == ' ';
    FUZZ_CHECK(spaces == bytes.size());
    FUZZ_CHECK(bytes.empty() || dump.back() == ' ');

    std::size_t pos = 0;
    for (std::uint8_t b : bytes) {
        const std::size_t end = dump.find(' ', pos);
        FUZZ_CHECK(end != std::string::npos);
        const std::string_view token(dump.data() + pos, end - pos);
        FUZZ_CHECK(token.size() == 1 || token.size() == 2);
        int value = 0;
        for (char c : token) {
            FUZZ_CHECK(hexDigit(c) >= 0);
            value = value * 16 + hexDigit(c);
        }
        FUZZ_CHECK(token.size() == 1 || token[0] != '0');
        FUZZ_CHECK(value == b);
        pos = end + 1;
    }
    FUZZ_CHECK(pos == dump.size());
}

// "[-]<whole>.<three digits>" with the given separator, read back to thousandths.
void checkAngle(std::int16_t milli, std::string_view separator)
{
    const std::string text = angleText(milli, separator);
    std::string_view rest = text;
    const bool negative = !rest.empty() && rest.front() == '-';
    if (negative)
        rest.remove_prefix(1);
    FUZZ_CHECK(rest.size() >= 1 + separator.size() + 3);
    const std::string_view frac = rest.substr(rest.size() - 3);
    const std::string_view sep = rest.substr(rest.size() - 3 - separator.size(), separator.size());
    const std::string_view whole = rest.substr(0, rest.size() - 3 - separator.size());
    FUZZ_CHECK(sep == separator);
    FUZZ_CHECK(!whole.empty());
    FUZZ_CHECK(whole.size() == 1 || whole.front() != '0');
    long value = 0;
    for (char c : whole) {
        FUZZ_CHECK(c >= '0' && c <= '9');
        value = value * 10 + (c - '0');
    }
    for (char c : frac) {
        FUZZ_CHECK(c >= '0' && c <= '9');
        value = value * 10 + (c - '0');
    }
    // Zero carries no sign; every negative value does, also those above -1.
    FUZZ_CHECK(negative == (milli < 0));
    FUZZ_CHECK((negative ? -value : value) == milli);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < kMeasurementFrameSize)
        return -1;

    const std::span<const std::uint8_t, kMeasurementFrameSize> frame(data, kMeasurementFrameSize);
    const Measurement m = decodeMeasurement(frame);

    checkDump(m.hexDump, frame);
    std::uint8_t sum = 0;
    for (std::uint8_t b : frame)
        sum ^= b;
    FUZZ_CHECK(m.checksumOk == (sum == 0));
    FUZZ_CHECK(m.address == frame[3]);
    FUZZ_CHECK(m.xRaw == frame[5] * 256 + frame[6]);
    FUZZ_CHECK(m.yRaw == frame[7] * 256 + frame[8]);
    const auto signedWord = [](std::uint8_t hi, std::uint8_t lo) {
        const int w = hi * 256 + lo;
        return w >= 0x8000 ? w - 0x10000 : w;
    };
    FUZZ_CHECK(m.xMilliDeg == signedWord(frame[9], frame[10]));
    FUZZ_CHECK(m.yMilliDeg == signedWord(frame[11], frame[12]));

    // The bytes after the frame: a separator for the angle text (the locale's, any UTF-8),
    // and a run of bytes of any length for the dump.
    ByteSource rest(data + kMeasurementFrameSize, size - kMeasurementFrameSize);
    std::size_t sepSize = 0;
    const std::uint8_t *sep = rest.take(rest.byte() % 4, sepSize);
    const std::string_view separator(reinterpret_cast<const char *>(sep), sepSize);
    for (std::string_view s : {std::string_view("."), std::string_view(","), separator}) {
        checkAngle(m.xMilliDeg, s);
        checkAngle(m.yMilliDeg, s);
    }
    checkDump(hexDump(std::span(data, size)), std::span(data, size));

    // A frame the sensor builds from the decoded values decodes to the same values and
    // passes its checksum.
    MeasurementValues v;
    v.address = m.address;
    v.command = frame[4];
    v.xRaw = m.xRaw;
    v.yRaw = m.yRaw;
    v.xMilliDeg = m.xMilliDeg;
    v.yMilliDeg = m.yMilliDeg;
    v.status = frame[13];
    const MeasurementFrame rebuilt = measurementFrame(v);
    const Measurement again = decodeMeasurement(rebuilt);
    FUZZ_CHECK(again.checksumOk);
    FUZZ_CHECK(again.address == m.address && again.xRaw == m.xRaw && again.yRaw == m.yRaw);
    FUZZ_CHECK(again.xMilliDeg == m.xMilliDeg && again.yMilliDeg == m.yMilliDeg);
    FUZZ_CHECK(rebuilt[4] == frame[4] && rebuilt[13] == frame[13]);
    return 0;
}
