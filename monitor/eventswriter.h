#pragma once

#include "monitor/alarmmonitor.h"
#include "monitor/eventsfile.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace tilt::monitor {

// The events file written on a thread of its own: post() only queues, so the thread that reads
// the sensor never waits for the disk. Events are few; the queue's bound is only there for a
// disk that stays away, and what it cannot take is counted.
class EventsWriter {
public:
    static constexpr qsizetype kQueueLimit = 10000;

    explicit EventsWriter(const QString &folder);
    ~EventsWriter();
    EventsWriter(const EventsWriter &) = delete;
    EventsWriter &operator=(const EventsWriter &) = delete;

    void post(const AlarmEvent &event);
    // Writes what waits, then ends the thread. Nothing is written after it.
    void stop();

    struct Figures {
        qint64 written = 0;
        qint64 failed = 0;  // a write the file did not take (told in `error`)
        qint64 dropped = 0; // beyond the queue's bound
        qint64 waiting = 0;
        QString error;      // the latest failure
    };
    Figures figures() const;
    QString pathFor(const QDate &day) const { return m_file.pathFor(day); }

private:
    void run();

    EventsFile m_file;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<AlarmEvent> m_queue;
    Figures m_figures;
    bool m_quit = false;
    std::thread m_thread;
};

} // namespace tilt::monitor
