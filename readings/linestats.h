#pragma once

#include <QtGlobal>

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace tilt {

// The health of the line as the receive side saw it: what was decoded, what was damaged or
// dropped, how fast replies come, and how far the log keeps up. Times are on the steady clock.
class LineStats {
public:
    static constexpr qint64 kRateWindowNs = 5'000'000'000; // frames per second over the last 5 s

    // A 15-byte block, decoded. A damaged frame counts as a checksum failure; only a sound
    // one names the address that replied, as only a sound one moves the console's address.
    void frameDecoded(qint64 monoNs, bool checksumOk, std::uint8_t address);
    // A block of any other size, which the console drops.
    void blockDropped(qint64 monoNs, qint64 size);
    void setRecords(qint64 written, qint64 waiting)
    {
        m_recordsWritten = written;
        m_recordsWaiting = waiting;
    }

    qint64 framesDecoded() const { return m_frames; }
    qint64 checksumFailures() const { return m_checksumFailures; }
    qint64 blocksDropped() const { return m_dropped; }
    // The sizes of the dropped blocks, most often seen first (a smaller size first on a tie).
    std::vector<std::pair<qint64, qint64>> mostSeenSizes(std::size_t atMost = 3) const;
    // Frames decoded in (now - 5 s, now], per second.
    double framesPerSecond(qint64 nowNs) const;
    // Since the last block of any size; none before the first.
    std::optional<qint64> sinceLastReplyNs(qint64 nowNs) const;
    std::optional<std::uint8_t> lastAddress() const { return m_lastAddress; }
    qint64 recordsWritten() const { return m_recordsWritten; }
    qint64 recordsWaiting() const { return m_recordsWaiting; }

private:
    void replied(qint64 monoNs);

    qint64 m_frames = 0;
    qint64 m_checksumFailures = 0;
    qint64 m_dropped = 0;
    std::map<qint64, qint64> m_sizes;
    // Steady times of the frames of the last 5 s; bounded, for the line carries 64 at most.
    std::deque<qint64> m_recent;
    std::optional<qint64> m_lastReplyNs;
    std::optional<std::uint8_t> m_lastAddress;
    qint64 m_recordsWritten = 0;
    qint64 m_recordsWaiting = 0;
};

} // namespace tilt
