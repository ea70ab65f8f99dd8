// The sensor's side of the command frames. Two streams come from each input: the input
// itself as line noise, and the console's own frames built from it behind a little noise.
// Both are fed in pieces whose sizes the input chooses as well.
#include "fuzzcheck.h"

#include "protocol/checksum.h"
#include "protocol/commandparser.h"
#include "protocol/commandtable.h"
#include "protocol/frames.h"

#include <algorithm>
#include <vector>

using namespace tilt;
using tilt::fuzz::ByteSource;

// In the command's own namespace, where the comparisons of std::vector look for it.
namespace tilt {
static bool operator==(const SensorCommand &a, const SensorCommand &b)
{
    return a.address == b.address && a.code == b.code && a.parameter == b.parameter;
}
} // namespace tilt

namespace {

// Feeds `stream` in pieces of 0..31 bytes, their sizes taken from `sizes` (all of the rest
// at once when `sizes` runs out), and collects every command returned.
std::vector<SensorCommand> feedInPieces(CommandParser &parser,
                                        const std::vector<std::uint8_t> &stream,
                                        ByteSource &sizes)
{
    std::vector<SensorCommand> found;
    std::size_t pos = 0;
    while (pos < stream.size()) {
        std::size_t n = sizes.empty() ? stream.size() - pos : sizes.byte() % 32;
        n = std::min(n, stream.size() - pos);
        const auto got = parser.feed(std::span(stream).subspan(pos, n));
        found.insert(found.end(), got.begin(), got.end());
        pos += n;
    }
    return found;
}

// The frame that carries a command, rebuilt with the console's own frame builders where
// they apply; a parameter frame of any other content is laid out by hand.
std::vector<std::uint8_t> frameOf(const SensorCommand &c)
{
    if (!c.parameter) {
        const CommandFrame f = commandFrame(c.address, c.code);
        return {f.begin(), f.end()};
    }
    if (c.code == kWriteAddressCode && c.address == *c.parameter) {
        const AddressFrame f = writeAddressFrame(*c.parameter);
        return {f.begin(), f.end()};
    }
    std::vector<std::uint8_t> f{0xAA, 0xAA, 0x05, c.address, c.code, *c.parameter, 0, 0x00};
    f[6] = xorCheck(std::span(f).first(6));
    return f;
}

// The checksum byte of a rebuilt frame holds, and a fresh parser reads the frame back as
// exactly the command it came from.
void checkSound(const SensorCommand &c)
{
    const std::vector<std::uint8_t> f = frameOf(c);
    FUZZ_CHECK(f.size() == (c.parameter ? 8u : 7u));
    FUZZ_CHECK(f[0] == 0xAA && f[1] == 0xAA && f[2] == f.size() - 3 && f.back() == 0x00);
    FUZZ_CHECK(xorCheck(std::span(f).first(f.size() - 2)) == f[f.size() - 2]);
    CommandParser fresh;
    const auto back = fresh.feed(f);
    FUZZ_CHECK(back.size() == 1 && back[0] == c);
    FUZZ_CHECK(fresh.skippedBytes() == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // The input as noise: the pieces it arrives in change nothing of what is found.
    const std::vector<std::uint8_t> noise(data, data + size);
    CommandParser whole;
    const auto once = whole.feed(noise);
    CommandParser pieces;
    ByteSource sizes(data, size);
    const auto inPieces = feedInPieces(pieces, noise, sizes);
    FUZZ_CHECK(once == inPieces);
    FUZZ_CHECK(whole.skippedBytes() == pieces.skippedBytes());
    for (const SensorCommand &c : once)
        checkSound(c);

    // Line noise, then sound frames back to back as the console writes them: whatever the
    // noise, every frame after it is found, in order, and makes the end of what is found;
    // without noise, nothing else is found and nothing is skipped. The first byte of the
    // input is the length of the noise, taken from the bytes after it; each frame then takes
    // three bytes: a kind, an address and a row of the command table.
    ByteSource script(data, size);
    std::size_t noiseSize = 0;
    const std::uint8_t *noiseBytes = script.take(script.byte() % 16, noiseSize);
    std::vector<std::uint8_t> stream(noiseBytes, noiseBytes + noiseSize);
    const auto table = commandTable();
    std::vector<SensorCommand> sent;
    while (script.remaining() >= 3) {
        const bool addressWrite = script.byte() & 1;
        SensorCommand c;
        c.address = script.byte();
        c.code = table[script.byte() % table.size()].code;
        if (addressWrite || c.code == kWriteAddressCode) {
            c.code = kWriteAddressCode;
            c.parameter = c.address;
        }
        const std::vector<std::uint8_t> f = frameOf(c);
        stream.insert(stream.end(), f.begin(), f.end());
        sent.push_back(c);
    }
    CommandParser sensor;
    ByteSource sizes2(data, size);
    const auto found = feedInPieces(sensor, stream, sizes2);
    FUZZ_CHECK(found.size() >= sent.size());
    FUZZ_CHECK(std::equal(sent.begin(), sent.end(), found.end() - std::ptrdiff_t(sent.size())));
    if (noiseSize == 0) {
        FUZZ_CHECK(found.size() == sent.size());
        FUZZ_CHECK(sensor.skippedBytes() == 0);
    }
    return 0;
}
