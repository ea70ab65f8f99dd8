#include "protocol/commandparser.h"

#include "protocol/checksum.h"

namespace tilt {

namespace {

enum class Scan { NeedMore, Frame, Skip };

// Frames are AA AA <len> followed by <len> bytes: address, code, [parameter,] checksum, 00.
Scan scan(std::span<const std::uint8_t> b, SensorCommand &out, std::size_t &frameSize)
{
    if (b.empty())
        return Scan::NeedMore;
    if (b[0] != 0xAA)
        return Scan::Skip;
    if (b.size() < 2)
        return Scan::NeedMore;
    if (b[1] != 0xAA)
        return Scan::Skip;
    if (b.size() < 3)
        return Scan::NeedMore;
    const std::uint8_t len = b[2];
    if (len != 4 && len != 5)
        return Scan::Skip;
    frameSize = 3u + len;
    if (b.size() < frameSize)
        return Scan::NeedMore;
    const std::size_t checksumAt = frameSize - 2;
    if (xorCheck(b.first(checksumAt)) != b[checksumAt] || b[frameSize - 1] != 0x00)
        return Scan::Skip;
    // No command frame holds a sync pair after its length byte (no code is 0xAA), so one
    // there means that junk "AA AA <len> ..." ran into a real frame: the pair's two bytes
    // cancel in the XOR, so the checksum alone cannot tell the two apart.
    for (std::size_t i = 3; i + 1 < frameSize; ++i)
        if (b[i] == 0xAA && b[i + 1] == 0xAA)
            return Scan::Skip;
    out.address = b[3];
    out.code = b[4];
    out.parameter.reset();
    if (len == 5)
        out.parameter = b[5];
    return Scan::Frame;
}

} // namespace

std::vector<SensorCommand> CommandParser::feed(std::span<const std::uint8_t> bytes)
{
    m_buffer.insert(m_buffer.end(), bytes.begin(), bytes.end());
    std::vector<SensorCommand> found;
    std::size_t pos = 0;
    for (;;) {
        SensorCommand cmd;
        std::size_t size = 0;
        const Scan s = scan(std::span(m_buffer).subspan(pos), cmd, size);
        if (s == Scan::NeedMore)
            break;
        if (s == Scan::Skip) {
            ++pos;
            ++m_skipped;
            continue;
        }
        found.push_back(cmd);
        pos += size;
    }
    m_buffer.erase(m_buffer.begin(), m_buffer.begin() + static_cast<std::ptrdiff_t>(pos));
    return found;
}

} // namespace tilt
