#include "modbus/rtuframing.h"

#include "modbus/rtu.h"

namespace tilt::modbus {

void RtuFraming::reset()
{
    m_bytes.clear();
    m_damagedAhead = false;
}

std::optional<std::size_t> RtuFraming::sizeAt(std::size_t at) const
{
    const std::size_t left = m_bytes.size() - at;
    if (left < 2)
        return 0;
    const std::uint8_t function = m_bytes[at + 1];
    if (function & 0x80)
        return 5;
    if (function != std::uint8_t(Function::ReadHolding) && function != std::uint8_t(Function::ReadInput))
        return std::nullopt;
    if (left < 3)
        return 0;
    return 5 + std::size_t(m_bytes[at + 2]);
}

bool RtuFraming::soundAt(std::size_t at) const
{
    const auto size = sizeAt(at);
    return size && *size > 0 && at + *size <= m_bytes.size()
        && crc16(std::span(m_bytes).subspan(at, *size)) == 0;
}

void RtuFraming::emitFrame(std::size_t size, bool sound, std::vector<FramedUnit> &out)
{
    out.push_back(FramedUnit::frame(std::span(m_bytes).first(size), sound, m_lastNs));
    m_bytes.erase(m_bytes.begin(), m_bytes.begin() + std::ptrdiff_t(size));
}

void RtuFraming::emitDropped(std::size_t size, std::vector<FramedUnit> &out)
{
    out.push_back(FramedUnit::dropped(size, m_lastNs));
    m_bytes.erase(m_bytes.begin(), m_bytes.begin() + std::ptrdiff_t(size));
}

void RtuFraming::cut(std::vector<FramedUnit> &out)
{
    m_damagedAhead = false;
    while (!m_bytes.empty()) {
        // The request's echo on a line that hears itself (some RS-485 adapters): 8 bytes whose
        // CRC holds over all 8, which no reply of 03 or 04 has (its byte count is even).
        if (m_bytes.size() >= kRequestSize && parseRequest(std::span(m_bytes).first(kRequestSize)) && !soundAt(0)) {
            emitDropped(kRequestSize, out);
            continue;
        }
        if (soundAt(0)) {
            emitFrame(*sizeAt(0), true, out);
            continue;
        }
        const auto size = sizeAt(0);
        if (size && (*size == 0 || *size > m_bytes.size()))
            return; // part of a reply: the rest is to come
        // A frame whose CRC fails, or bytes that are no reply: a sound frame of a slave (1..247)
        // that ends with the bytes so far is the reply, and what comes before it noise. Only
        // these are searched: the data of a reply on its way may hold what looks like a frame.
        std::size_t at = 1;
        while (at < m_bytes.size()
               && !(m_bytes[at] >= 1 && m_bytes[at] <= 247 && soundAt(at) && at + *sizeAt(at) == m_bytes.size()))
            ++at;
        if (at < m_bytes.size()) {
            emitDropped(at, out);
            continue;
        }
        // A whole frame whose CRC fails waits a little for a sound one.
        m_damagedAhead = size.has_value();
        return;
    }
}

void RtuFraming::feed(std::span<const std::uint8_t> bytes, std::int64_t nowNs, std::vector<FramedUnit> &out)
{
    if (bytes.empty())
        return;
    m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end());
    m_lastNs = nowNs;
    cut(out);
}

void RtuFraming::wait(std::int64_t, std::vector<FramedUnit> &out)
{
    flush(out);
}

std::optional<std::int64_t> RtuFraming::deadline() const
{
    if (m_bytes.empty())
        return std::nullopt;
    return m_lastNs + (m_damagedAhead ? kDamagedWaitNs : kPartialWaitNs);
}

void RtuFraming::flush(std::vector<FramedUnit> &out)
{
    // The line went silent: a whole frame whose CRC fails is a damaged reply, the rest dropped.
    if (m_damagedAhead) {
        const auto size = sizeAt(0);
        emitFrame(*size, false, out);
        m_damagedAhead = false;
        cut(out);
        if (!m_bytes.empty() && deadline())
            return flush(out);
    }
    if (!m_bytes.empty())
        emitDropped(m_bytes.size(), out);
    m_damagedAhead = false;
}

} // namespace tilt::modbus
