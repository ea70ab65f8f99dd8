#pragma once

#include "protocol/framing.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace tilt::modbus {

// A master's cut of a Modbus RTU line into replies, by their own structure: <address>
// <function> then, for an exception (function | 0x80) one code byte, for 03 and 04 a byte count
// and that many bytes, and the CRC. A reply is whole at its last byte, however the adapter
// delivers it. A frame whose CRC fails waits a little for more bytes: when a sound frame begins
// inside it (noise before a reply), what comes before is dropped; else it is a damaged reply.
// Anything else (an echo of the request, noise, a reply cut short) is a dropped run once the
// line stays silent.
class RtuFraming : public Framing {
public:
    // How long part of a reply waits for the rest (an adapter's latency timer hands a reply
    // over in bursts), and how long a reply whose CRC fails waits for a sound one inside it.
    static constexpr std::int64_t kPartialWaitNs = 100'000'000;
    static constexpr std::int64_t kDamagedWaitNs = 20'000'000;

    void reset() override;
    void feed(std::span<const std::uint8_t> bytes, std::int64_t nowNs, std::vector<FramedUnit> &out) override;
    void wait(std::int64_t nowNs, std::vector<FramedUnit> &out) override;
    std::optional<std::int64_t> deadline() const override;
    void flush(std::vector<FramedUnit> &out) override;

private:
    // The size of the frame that starts at `at` by its structure; 0 while its bytes do not tell
    // yet, nothing when they are no reply's.
    std::optional<std::size_t> sizeAt(std::size_t at) const;
    bool soundAt(std::size_t at) const;
    void cut(std::vector<FramedUnit> &out);
    void emitFrame(std::size_t size, bool sound, std::vector<FramedUnit> &out);
    void emitDropped(std::size_t size, std::vector<FramedUnit> &out);

    std::vector<std::uint8_t> m_bytes;
    std::int64_t m_lastNs = 0;
    bool m_damagedAhead = false; // the bytes begin with a whole frame whose CRC fails
};

} // namespace tilt::modbus
