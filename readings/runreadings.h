#pragma once

#include "readings/linestats.h"
#include "readings/reading.h"
#include "readings/trendstore.h"

namespace tilt {

// What a run has read, for viewing: the store of the readings and the line's statistics. Fed by
// the console from its first reply on, whether a window shows them or not.
class RunReadings {
public:
    RunReadings() = default;
    explicit RunReadings(TrendStore::Config config) : m_store(std::move(config)) {}

    void add(const Reading &reading)
    {
        m_store.add(reading);
        m_line.frameDecoded(reading.monotonicNs, reading.checksumOk, reading.address);
        ++m_changes;
    }
    void blockDropped(qint64 monoNs, qint64 size)
    {
        m_line.blockDropped(monoNs, size);
        ++m_changes;
    }

    const TrendStore &store() const { return m_store; }
    const LineStats &line() const { return m_line; }
    LineStats &line() { return m_line; }
    // Counts every change, so a view can tell whether it has something new to draw.
    quint64 changes() const { return m_changes; }

private:
    TrendStore m_store;
    LineStats m_line;
    quint64 m_changes = 0;
};

} // namespace tilt
