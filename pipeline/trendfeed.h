#pragma once

#include "pipeline/readingoutput.h"
#include "readings/runreadings.h"

#include <QObject>

namespace tilt {

// The run's readings for viewing, fed by the reading path: every reading, sound or damaged,
// and every block of another size, in the order the path took them. It keeps them in memory
// and does no I/O, so it takes each one at once on the path's thread and holds nothing back:
// what it has taken it has written.
class TrendFeed : public QObject, public ReadingOutput {
    Q_OBJECT
public:
    // `readings` outlives the feed.
    explicit TrendFeed(RunReadings &readings, QObject *parent = nullptr) : QObject(parent), m_readings(readings) {}

    QString name() const override { return QStringLiteral("trend"); }
    void take(const Reading &reading) override;
    void blockDropped(qint64 monoNs, qint64 size) override;
    OutputCounts counts() const override;
    void finish(int) override {}

signals:
    // The readings changed: a view draws what is new when it is due.
    void changed();

private:
    RunReadings &m_readings;
    qint64 m_taken = 0;
};

} // namespace tilt
