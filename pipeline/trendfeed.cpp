/*
 * Adds readings and odd-sized blocks to the run's readings in memory, then signals the change.
 */
#include "pipeline/trendfeed.h"

namespace tilt {

void TrendFeed::take(const Reading &reading)
{
    m_readings.add(reading);
    ++m_taken;
    emit changed();
}

void TrendFeed::blockDropped(qint64 monoNs, qint64 size)
{
    m_readings.blockDropped(monoNs, size);
    emit changed();
}

OutputCounts TrendFeed::counts() const
{
    OutputCounts c;
    // Odd-sized blocks are not counted here.
    c.taken = c.written = m_taken;
    return c;
}

} // namespace tilt
