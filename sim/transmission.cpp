/*
 * Builds the timed pieces of one reply, together with the fault drawn for it. FaultPlanner picks
 * the kind, noise and split point, and replyTransmission lays them out as pieces whose marks tell
 * where a unit is complete. Nothing is written and no clock is read here: pauses are only stored
 * in the pieces.
 */
#include "sim/transmission.h"

#include <algorithm>

namespace tilt::sim {

std::string_view kindName(UnitKind kind)
{
    switch (kind) {
    case UnitKind::Ok: return "ok";
    case UnitKind::Bad: return "bad";
    case UnitKind::Split: return "split";
    case UnitKind::BackToBack: return "b2b";
    case UnitKind::Noise: return "noise";
    case UnitKind::Burst: return "burst";
    }
    return "?";
}

FaultPlanner::FaultPlanner(const SimOptions &o)
    : m_bad(o.badChecksumRate), m_split(o.splitRate), m_noise(o.noiseRate),
      m_backToBack(o.backToBackRate), m_random(o.seed ^ 0x6661756C74ull)
{
}

FaultDraw FaultPlanner::draw(bool pairAllowed)
{
    // The same number of draws for every reply, whatever comes out, so that one rate does not
    // shift the draws of the others.
    FaultDraw d;
    const double kind = m_random.uniform();
    const double noise = m_random.uniform();
    const std::size_t noiseCount = 1 + m_random.below(kMaxNoiseBytes);
    d.splitAt = 1 + m_random.below(kMeasurementFrameSize - 1);
    // The rates are adjoining ranges of one draw, so a reply gets at most one kind. With rates
    // 0.1, 0.2 and 0.1, a draw of 0.25 gives Split; 0.35 gives BackToBack, or Ok when no pair is
    // allowed.
    if (kind < m_bad)
        d.kind = UnitKind::Bad;
    else if (kind < m_bad + m_split)
        d.kind = UnitKind::Split;
    else if (kind < m_bad + m_split + m_backToBack && pairAllowed)
        d.kind = UnitKind::BackToBack;
    if (noise < m_noise)
        d.noise = junk(noiseCount);
    return d;
}

std::vector<std::uint8_t> FaultPlanner::junk(std::size_t count)
{
    std::vector<std::uint8_t> out(count);
    for (std::uint8_t &b : out)
        b = std::uint8_t(m_random.next());
    return out;
}

Transmission replyTransmission(const FaultDraw &d, MeasurementFrame frame,
                               const std::optional<MeasurementFrame> &second, const LineTiming &t)
{
    Transmission tx;
    std::int64_t gap = t.gapNs;
    if (!d.noise.empty()) {
        tx.push_back({d.noise, gap, t.paced, {{d.noise.size(), UnitKind::Noise, d.noise}}});
        // A 5 ms gap grows to 12 ms after noise; a 20 ms gap stays.
        gap = std::max(gap, kNoisePauseNs);
    }
    const std::vector<std::uint8_t> bytes(frame.begin(), frame.end());
    switch (d.kind) {
    case UnitKind::Bad: {
        std::vector<std::uint8_t> bad = bytes;
        // Inverting every bit changes the last byte whatever its value.
        bad[14] = std::uint8_t(~bad[14]);
        tx.push_back({bad, gap, t.paced, {{bad.size(), UnitKind::Bad, bad}}});
        break;
    }
    case UnitKind::Split: {
        const auto cut = bytes.begin() + std::ptrdiff_t(d.splitAt);
        tx.push_back({{bytes.begin(), cut}, gap, t.paced, {}});
        // The mark counts bytes of this piece only: a split at 5 leaves 10, yet it carries the
        // whole 15-byte frame.
        tx.push_back({{cut, bytes.end()}, t.splitPauseNs, t.paced, {{bytes.size() - d.splitAt, UnitKind::Split, bytes}}});
        break;
    }
    case UnitKind::BackToBack:
        if (second) {
            std::vector<std::uint8_t> both = bytes;
            both.insert(both.end(), second->begin(), second->end());
            const std::vector<std::uint8_t> next(second->begin(), second->end());
            // One piece, so no pause falls between the frames; the marks stand at 15 and 30 bytes.
            tx.push_back({both, gap, t.paced,
                          {{bytes.size(), UnitKind::BackToBack, bytes}, {both.size(), UnitKind::BackToBack, next}}});
            break;
        }
        [[fallthrough]];
    default:
        tx.push_back({bytes, gap, t.paced, {{bytes.size(), UnitKind::Ok, bytes}}});
        break;
    }
    return tx;
}

Transmission burstTransmission(std::vector<std::uint8_t> bytes, std::int64_t gapNs)
{
    // Taken before the move, which is evaluated ahead of the mark.
    const std::size_t n = bytes.size();
    return {Piece{std::move(bytes), gapNs, false, {{n, UnitKind::Burst, {}}}}};
}

} // namespace tilt::sim
