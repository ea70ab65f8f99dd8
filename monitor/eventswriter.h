#pragma once

#include "base/outputengine.h"
#include "monitor/alarmmonitor.h"
#include "monitor/eventsfile.h"

#include <memory>

namespace tilt::monitor {

// The events file as an output of the output engine: post() only queues, so the thread that
// reads the sensor never waits for the disk. An event the file cannot take (its disk full, the
// day's name taken by a folder) is held, and the held events are written in order once it
// can, as the log's records are; a write is tried again every second. Events are few; the
// bound is only there for a disk that stays away, and what it cannot take is counted, as is
// what the end cannot write.
class EventsWriter {
public:
    static constexpr qsizetype kQueueLimit = 10000;
    // How long the end waits for the file by default.
    static constexpr int kStopWaitMs = 5000;

    explicit EventsWriter(const QString &folder);
    ~EventsWriter();
    EventsWriter(const EventsWriter &) = delete;
    EventsWriter &operator=(const EventsWriter &) = delete;

    void post(const AlarmEvent &event);
    // Blocks until every event posted so far has been tried once more; true when none is held.
    bool drain();
    // Writes what waits for up to `waitMs`, then counts the rest as dropped; nothing is
    // written after it.
    void stop(int waitMs = kStopWaitMs);

    // In the words of every output: taken (posted), written, held, dropped; the problem line
    // while the file fails.
    OutputCounts counts() const;
    QString pathFor(const QDate &day) const { return m_file->pathFor(day); }

private:
    class Writer;
    std::unique_ptr<EventsFile> m_file;
    std::unique_ptr<Writer> m_writer;
    std::unique_ptr<OutputEngine<AlarmEvent>> m_engine;
};

} // namespace tilt::monitor
