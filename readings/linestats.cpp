/*
 * Counts what arrives on the line and derives from it the reply rate and the silence since the
 * last reply. Decoded frames and dropped blocks both pass through replied(), so either ends a
 * silence, but the rate counts decoded frames alone. Its binary searches need times that never go
 * back.
 */
#include "readings/linestats.h"

#include <algorithm>

namespace tilt {

namespace {
// A bound on the frames kept for the rate, far above what 9600 baud can carry in 5 s (320).
constexpr std::size_t kMaxRecent = 4096;
} // namespace

void LineStats::replied(qint64 monoNs)
{
    m_lastReplyNs = monoNs;
}

void LineStats::frameDecoded(qint64 monoNs, bool checksumOk, std::uint8_t address)
{
    replied(monoNs);
    ++m_frames;
    if (checksumOk)
        m_lastAddress = address;
    else
        ++m_checksumFailures;
    m_recent.push_back(monoNs);
    while (!m_recent.empty() && (m_recent.front() <= monoNs - kRateWindowNs || m_recent.size() > kMaxRecent))
        m_recent.pop_front();
}

void LineStats::blockDropped(qint64 monoNs, qint64 size)
{
    replied(monoNs);
    ++m_dropped;
    ++m_sizes[size];
}

std::vector<std::pair<qint64, qint64>> LineStats::mostSeenSizes(std::size_t atMost) const
{
    std::vector<std::pair<qint64, qint64>> sizes(m_sizes.begin(), m_sizes.end());
    // The map yields sizes in ascending order, and a stable sort keeps that order among equal
    // counts.
    std::stable_sort(sizes.begin(), sizes.end(),
                     [](const auto &a, const auto &b) { return a.second > b.second; });
    if (sizes.size() > atMost)
        sizes.resize(atMost);
    return sizes;
}

double LineStats::framesPerSecond(qint64 nowNs) const
{
    // Old frames leave the deque only when a new one arrives, so the window is cut afresh here:
    // 220 frames in it give 44 per second.
    const auto from = std::upper_bound(m_recent.begin(), m_recent.end(), nowNs - kRateWindowNs);
    const auto to = std::upper_bound(m_recent.begin(), m_recent.end(), nowNs);
    return double(to - from) * 1e9 / double(kRateWindowNs);
}

std::optional<qint64> LineStats::sinceLastReplyNs(qint64 nowNs) const
{
    if (!m_lastReplyNs)
        return std::nullopt;
    return std::max<qint64>(0, nowNs - *m_lastReplyNs);
}

} // namespace tilt
