/*
 * Moves event writing to one background thread. Callers put events in a bounded queue under the
 * mutex, and the thread takes them from the front in order. Stopping sets a flag, wakes the thread
 * and joins it.
 */
#include "monitor/eventswriter.h"

namespace tilt::monitor {

EventsWriter::EventsWriter(const QString &folder) : m_file(folder)
{
    m_thread = std::thread([this] { run(); });
}

EventsWriter::~EventsWriter()
{
    stop();
}

void EventsWriter::post(const AlarmEvent &event)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_quit)
            return;
        if (qsizetype(m_queue.size()) >= kQueueLimit) {
            ++m_figures.dropped;
            return;
        }
        m_queue.push_back(event);
    }
    m_wake.notify_one();
}

void EventsWriter::stop()
{
    {
        std::lock_guard lock(m_mutex);
        m_quit = true;
    }
    m_wake.notify_one();
    if (m_thread.joinable())
        m_thread.join();
}

EventsWriter::Figures EventsWriter::figures() const
{
    std::lock_guard lock(m_mutex);
    Figures f = m_figures;
    f.waiting = qint64(m_queue.size());
    return f;
}

void EventsWriter::run()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_quit || !m_queue.empty(); });
        // An empty queue after the wait means m_quit is set, so waiting events are written before
        // the thread ends.
        if (m_queue.empty())
            break;
        // Copied but left in the queue, so figures() counts it as waiting until its write is done.
        const AlarmEvent event = m_queue.front();
        lock.unlock();
        const bool ok = m_file.write(event);
        const QString error = ok ? QString() : m_file.errorString();
        lock.lock();
        m_queue.pop_front();
        if (ok) {
            ++m_figures.written;
        } else {
            ++m_figures.failed;
            m_figures.error = error;
        }
    }
    lock.unlock();
    m_file.close();
}

} // namespace tilt::monitor
