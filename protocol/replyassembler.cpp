#include "protocol/replyassembler.h"

#include "protocol/checksum.h"

#include <algorithm>

namespace tilt {

void ReplyAssembler::reset()
{
    m_bytes.clear();
    m_readAt.clear();
    m_bursts.clear();
    m_dropped = 0;
    m_lastReadNs = 0;
}

void ReplyAssembler::feed(std::span<const std::uint8_t> bytes, std::int64_t nowNs, std::vector<FramedUnit> &out)
{
    if (bytes.empty())
        return;
    if (!m_bytes.empty() && nowNs - m_lastReadNs >= kGapNs)
        m_bursts.push_back(m_bytes.size());
    m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end());
    m_readAt.insert(m_readAt.end(), bytes.size(), nowNs);
    m_lastReadNs = nowNs;
    m_lookedSettled = false;
    cut(Time::Streaming, out);
}

void ReplyAssembler::wait(std::int64_t nowNs, std::vector<FramedUnit> &out)
{
    if (m_bytes.empty())
        return;
    const std::int64_t silent = nowNs - m_lastReadNs;
    m_lookedSettled = silent >= kGapNs;
    cut(silent >= kWaitNs ? Time::Expired : silent >= kGapNs ? Time::Settled : Time::Streaming, out);
}

void ReplyAssembler::flush(std::vector<FramedUnit> &out)
{
    cut(Time::Expired, out);
    endDropped(out);
}

std::optional<std::int64_t> ReplyAssembler::deadline() const
{
    if (m_bytes.empty())
        return std::nullopt;
    // A reply's worth waits a short silence for what decides it; anything waits the bound.
    if (m_bytes.size() >= kReplySize && !m_lookedSettled)
        return m_lastReadNs + kGapNs;
    return m_lastReadNs + kWaitNs;
}

bool ReplyAssembler::sound(std::size_t at) const
{
    return at + kReplySize <= m_bytes.size()
           && xorCheck(std::span<const std::uint8_t>(m_bytes.data() + at, kReplySize)) == 0;
}

bool ReplyAssembler::burstInside(std::size_t from, std::size_t to) const
{
    return std::any_of(m_bursts.begin(), m_bursts.end(), [&](std::size_t b) { return b > from && b < to; });
}

ReplyAssembler::Verdict ReplyAssembler::replyAfterNoise(std::size_t &at) const
{
    // A burst inside the first reply's room that begins a sound reply whose bytes came without a
    // silence: the bytes before it were noise. Bursts that an adapter made inside a reply have
    // others inside the 15 bytes after them.
    Verdict verdict = Verdict::No;
    for (const std::size_t b : m_bursts) {
        if (b == 0 || b >= kReplySize || burstInside(b, std::min(m_bytes.size(), b + kReplySize)))
            continue;
        if (b + kReplySize > m_bytes.size()) {
            verdict = Verdict::Undecided;
            continue;
        }
        if (sound(b)) {
            at = b;
            return Verdict::Yes;
        }
    }
    return verdict;
}

void ReplyAssembler::cut(Time time, std::vector<FramedUnit> &out)
{
    for (;;) {
        const std::size_t n = m_bytes.size();
        if (n == 0)
            break;
        if (n < kReplySize) {
            if (time == Time::Expired)
                drop(n);
            break;
        }
        // 15 sound bytes from the anchor are a reply at once: replies of one sensor share their
        // first bytes, so the 15 from a few bytes further on often XOR to 0 as well, and are no
        // reason to wait.
        if (sound(0)) {
            emitReply(out);
            continue;
        }
        std::size_t noiseEnd = 0;
        const Verdict afterNoise = replyAfterNoise(noiseEnd);
        if (afterNoise == Verdict::Yes) {
            drop(noiseEnd);
            continue;
        }
        if (afterNoise == Verdict::Undecided && time != Time::Expired)
            break;
        // Alignment lost, or a damaged reply: a burst that begins two sound replies in a row
        // (or, the bytes stopped, a sound reply that ends them) is where replies begin again.
        const auto anchored = [&](std::size_t k) {
            return sound(k) && (sound(k + kReplySize) || (time == Time::Expired && k + kReplySize == n));
        };
        std::size_t found = 0;
        for (const std::size_t b : m_bursts)
            if (b > 0 && b < kReplySize && anchored(b)) {
                found = b;
                break;
            }
        // A damaged reply where the cut is clear: it begins at the anchor or at a burst within the
        // first reply's room (noise before it), and a burst begins right after it, or nothing
        // came after it for a while and no burst lies inside it.
        if (found == 0) {
            std::size_t clear = kReplySize; // none
            const auto isBurst = [&](std::size_t at) { return std::find(m_bursts.begin(), m_bursts.end(), at) != m_bursts.end(); };
            for (std::size_t b = 0; b < kReplySize && clear == kReplySize; ++b) {
                if (b > 0 && !isBurst(b))
                    continue;
                const bool ended = b + kReplySize == n && !burstInside(b, b + kReplySize)
                                   && (time == Time::Expired || time == Time::Settled);
                if ((b + kReplySize < n && isBurst(b + kReplySize)) || ended || (b == 0 && n == kReplySize && time == Time::Expired))
                    clear = b;
            }
            if (clear < kReplySize) {
                drop(clear);
                emitReply(out);
                continue;
            }
        }
        // Else the first place within the reply's room where two sound replies follow each
        // other (a byte lost, noise in the same burst); else the reply is damaged where a sound
        // one follows it; else any later place.
        for (std::size_t k = 1; found == 0 && k < kReplySize && k + kReplySize <= n; ++k)
            if (anchored(k))
                found = k;
        if (found == 0 && sound(kReplySize)) {
            emitReply(out);
            continue;
        }
        for (std::size_t k = kReplySize; found == 0 && k + kReplySize <= n; ++k)
            if (anchored(k))
                found = k;
        if (found > 0) {
            drop(found);
            continue;
        }
        if (time == Time::Expired) {
            drop(n);
            break;
        }
        // Every place up to n - 2 replies was tried: only the bytes after it can still begin two
        // replies in a row.
        if (n >= 3 * kReplySize - 1)
            drop(n - (2 * kReplySize - 1));
        break;
    }
    if (m_bytes.empty() || time == Time::Expired)
        endDropped(out);
}

void ReplyAssembler::emitReply(std::vector<FramedUnit> &out)
{
    endDropped(out);
    // Judged from the bytes cut, whatever the cut was found by: a damaged reply's place can
    // begin 15 bytes that XOR to 0 after the noise before it is dropped.
    out.push_back(FramedUnit::frame(std::span(m_bytes).first(kReplySize), sound(0), m_readAt[kReplySize - 1]));
    take(kReplySize);
}

void ReplyAssembler::drop(std::size_t count)
{
    count = std::min(count, m_bytes.size());
    if (count == 0)
        return;
    m_droppedLastNs = m_readAt[count - 1];
    m_dropped += count;
    take(count);
}

void ReplyAssembler::take(std::size_t count)
{
    m_bytes.erase(m_bytes.begin(), m_bytes.begin() + std::ptrdiff_t(count));
    m_readAt.erase(m_readAt.begin(), m_readAt.begin() + std::ptrdiff_t(count));
    std::vector<std::size_t> kept;
    for (const std::size_t b : m_bursts)
        if (b > count)
            kept.push_back(b - count);
    m_bursts.swap(kept);
}

void ReplyAssembler::endDropped(std::vector<FramedUnit> &out)
{
    if (m_dropped == 0)
        return;
    out.push_back(FramedUnit::dropped(m_dropped, m_droppedLastNs));
    m_dropped = 0;
}

} // namespace tilt
