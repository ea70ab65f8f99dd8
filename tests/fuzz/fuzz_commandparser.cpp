// The sensor's side of the command frames. Two streams come from each input: the input
// itself as line noise, and a stream of sound frames built from it. Both are fed in pieces
// whose sizes the input chooses as well.
#include "fuzzcheck.h"

#include "protocol/checksum.h"
#include "protocol/commandparser.h"
#include "protocol/commandtable.h"
#include "protocol/frames.h"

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

    // Sound frames back to back, as the console writes them: every one is found, in order,
    // and nothing is skipped. Each takes three bytes of the input: a kind, an address and a
    // code.
    ByteSource script(data, size);
    std::vector<std::uint8_t> stream;
    std::vector<SensorCommand> sent;
    while (script.remaining() >= 3) {
        const bool addressWrite = script.byte() & 1;
        const std::uint8_t address = script.byte();
        const std::uint8_t code = script.byte();
        SensorCommand c;
        c.address = address;
        if (addressWrite) {
            c.code = kWriteAddressCode;
            c.parameter = address;
        } else {
            c.code = code;
        }
        const std::vector<std::uint8_t> f = frameOf(c);
        stream.insert(stream.end(), f.begin(), f.end());
        sent.push_back(c);
    }
    CommandParser sensor;
    ByteSource sizes2(data, size);
    FUZZ_CHECK(feedInPieces(sensor, stream, sizes2) == sent);
    FUZZ_CHECK(sensor.skippedBytes() == 0);
    return 0;
}
