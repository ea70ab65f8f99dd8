#pragma once

#include <cstdint>

namespace tilt {

// The framing of the receive side. A reply counts as complete when the number of waiting
// bytes is above 0 and the same as at the previous tick; then everything waiting is read as
// one block. The waiting count is asked anew at each of its three uses (the test against 0,
// the comparison, the value kept), so bytes arriving within a tick are seen as they come.
//
// The kept count is not reset by a read: when a whole reply of the same size arrives within
// one tick after a read, the next tick takes it at once.
class SettleRule {
public:
    enum class Step {
        Idle,    // nothing waiting; the kept count is 0
        Counted, // the count changed; it is kept for the next tick
        Read,    // the count settled: read everything waiting now
    };

    template <typename WaitingCount>
    Step tick(WaitingCount &&waiting)
    {
        if (waiting() <= 0) {
            m_lastInCount = 0;
            return Step::Idle;
        }
        if (waiting() == m_lastInCount)
            return Step::Read;
        m_lastInCount = static_cast<std::int16_t>(waiting());
        return Step::Counted;
    }

    std::int16_t lastInCount() const { return m_lastInCount; }

private:
    std::int16_t m_lastInCount = 0;
};

} // namespace tilt
