#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "sim/transmission.h"

namespace tilt::sim {

class SensorModel;

struct Counters {
    std::uint64_t ok = 0;
    std::uint64_t bad = 0;
    std::uint64_t split = 0;
    std::uint64_t backToBack = 0;   // frames, two for each pair
    std::uint64_t noiseBlocks = 0;
    std::uint64_t noiseBytes = 0;
    std::uint64_t burstBytes = 0;
    std::uint64_t dropped = 0;      // frames that never fully left: line closed or pty full
    std::uint64_t commands = 0;     // sound command frames received, for any address
    std::uint64_t ignored = 0;      // of those: another address or an unknown code
    std::uint64_t usbLate = 0;      // --usb-latency: deliveries the simulator made late

    // Every frame sent counts once here and in exactly one of ok, bad, split, b2b.
    std::uint64_t frames() const { return ok + bad + split + backToBack; }
};

std::string summaryLine(const Counters &c);

// key=value lines: frames ok bad split b2b noise noise_bytes burst_bytes dropped commands
// ignored usb_late address speed streaming running. `running` is 0 only in the file written at exit.
std::string statsText(const Counters &c, const SensorModel &model, bool running);

std::string traceHeader();
// "<seq> <ns> <kind> <hex of the 15 bytes> <x> <y>"
std::string traceFrameLine(std::uint64_t seq, std::int64_t ns, UnitKind kind, std::span<const std::uint8_t> frame);
// "<seq> <ns> <kind> <byte count>"
std::string traceBlockLine(std::uint64_t seq, std::int64_t ns, UnitKind kind, std::size_t count);

// Readers see the old contents or the new, never a part: a temporary file beside it, renamed.
bool writeFileAtomically(const std::string &path, std::string_view text);

} // namespace tilt::sim
