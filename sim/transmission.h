#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "protocol/frames.h"
#include "sim/options.h"
#include "sim/random.h"

namespace tilt::sim {

// What one traced unit on the line is: a reply frame as sent, or a block of junk.
enum class UnitKind { Ok, Bad, Split, BackToBack, Noise, Burst };

std::string_view kindName(UnitKind kind);
constexpr bool isFrame(UnitKind k)
{
    return k != UnitKind::Noise && k != UnitKind::Burst;
}

// A unit is complete once its piece has written `afterBytes`.
struct Mark {
    std::size_t afterBytes = 0;
    UnitKind kind = UnitKind::Ok;
    std::vector<std::uint8_t> bytes;
};

// Bytes that leave without a pause among them, after at least `gapBeforeNs` of silence on the
// line and not before `notBeforeNs` (steady clock). Paced bytes leave one per byte time;
// unpaced ones in one write.
struct Piece {
    std::vector<std::uint8_t> bytes;
    std::int64_t gapBeforeNs = 0;
    bool paced = true;
    std::vector<Mark> marks;
    std::int64_t notBeforeNs = 0;
};

// One reply with its faults, in order. A transmission that cannot finish is dropped whole.
using Transmission = std::vector<Piece>;

inline constexpr std::size_t kMaxNoiseBytes = 6;  // never a whole frame's 15
inline constexpr std::int64_t kNoisePauseNs = 12'000'000;
inline constexpr std::int64_t kBurstSilenceNs = 30'000'000;

struct FaultDraw {
    UnitKind kind = UnitKind::Ok;          // Ok, Bad, Split or BackToBack
    std::vector<std::uint8_t> noise;       // sent before the frame; empty for none
    std::size_t splitAt = 0;               // Split: bytes before the pause, 1..14
};

// The fault draws for each reply, from their own stream of the seed so that faults do not
// change the angles a run reports.
class FaultPlanner {
public:
    explicit FaultPlanner(const SimOptions &options);

    // `pairAllowed` false turns a back-to-back draw into a sound frame (the frame cap is near).
    FaultDraw draw(bool pairAllowed);
    std::vector<std::uint8_t> junk(std::size_t count);

private:
    double m_bad;
    double m_split;
    double m_noise;
    double m_backToBack;
    Random m_random;
};

struct LineTiming {
    bool paced = true;
    std::int64_t gapNs = 0;        // silence before the reply
    std::int64_t splitPauseNs = 0;
};

// The pieces of one reply. `second` is the reading that follows a back-to-back frame.
Transmission replyTransmission(const FaultDraw &draw, MeasurementFrame frame,
                               const std::optional<MeasurementFrame> &second, const LineTiming &timing);

Transmission burstTransmission(std::vector<std::uint8_t> bytes, std::int64_t gapNs);

} // namespace tilt::sim
