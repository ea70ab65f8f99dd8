/*
 * Collects bytes in take() under one shared deadline, which due() and deadline() report, until
 * deliver() empties the buffer and the next take() picks a new one.
 */
#include "sim/usbdelivery.h"

#include <algorithm>
#include <unistd.h>

namespace tilt::sim {

void UsbDelivery::take(const std::uint8_t *bytes, std::size_t count, std::int64_t lineNs)
{
    if (count == 0)
        return;
    if (m_held.empty()) {
        // The first expiry of the timer after the bytes came.
        const std::int64_t ticks = (lineNs - m_startNs) / m_periodNs + 1;
        // With a 16 ms period from 0, bytes at 20 ms are due at 32; at exactly 32, they wait until
        // 48.
        m_dueNs = m_startNs + ticks * m_periodNs;
    }
    m_held.insert(m_held.end(), bytes, bytes + count);
    if (m_held.size() >= kPacketPayload)
        m_dueNs = std::min(m_dueNs, lineNs); // a full packet leaves at once
}

bool UsbDelivery::due(std::int64_t now) const
{
    return !m_held.empty() && now >= m_dueNs;
}

bool UsbDelivery::deliver(int fd, std::int64_t now)
{
    if (now - m_dueNs > kLateNs)
        ++m_late;
    const ssize_t n = ::write(fd, m_held.data(), m_held.size());
    const bool all = n == ssize_t(m_held.size());
    // Cleared even after a short or failed write, so nothing is retried.
    m_held.clear();
    return all;
}

std::optional<std::int64_t> UsbDelivery::deadline() const
{
    if (m_held.empty())
        return std::nullopt;
    return m_dueNs;
}

} // namespace tilt::sim
