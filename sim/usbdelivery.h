#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace tilt::sim {

// A USB serial adapter between the line and the console: received bytes wait in the chip
// until its latency timer expires, or until a USB packet's payload is full, and then reach the
// console together. The timer expires every `periodNs` from the start of the run.
class UsbDelivery {
public:
    static constexpr std::size_t kPacketPayload = 62; // a 64-byte packet less its 2 status bytes

    UsbDelivery(std::int64_t periodNs, std::int64_t startNs) : m_periodNs(periodNs), m_startNs(startNs) {}

    // Bytes whose last one came off the line at `lineNs` (when it was due there, also when the
    // simulator wrote it late).
    void take(const std::uint8_t *bytes, std::size_t count, std::int64_t lineNs);
    // The held bytes are due: the timer expired since they came, or a packet is full.
    bool due(std::int64_t now) const;
    // Hands the held bytes to the console on `fd`, in one write. False when the terminal took
    // fewer than all (the console does not read); the rest is dropped as an adapter drops it.
    bool deliver(int fd, std::int64_t now);
    // Deliveries that left more than kLateNs after they were due: the simulator did not run
    // (a loaded machine), and the console saw a pause that no adapter would have made.
    static constexpr std::int64_t kLateNs = 2'000'000;
    std::uint64_t late() const { return m_late; }
    // Whatever the chip holds is lost (the port was closed, the line hung up).
    void clear() { m_held.clear(); }
    // When the held bytes are due; nothing when none are held.
    std::optional<std::int64_t> deadline() const;

private:
    std::int64_t m_periodNs;
    std::int64_t m_startNs;
    std::vector<std::uint8_t> m_held;
    std::int64_t m_dueNs = 0;
    std::uint64_t m_late = 0;
};

} // namespace tilt::sim
