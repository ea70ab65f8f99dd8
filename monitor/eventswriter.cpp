/*
 * Joins the events file to an output engine: post() hands events to the engine, which passes its
 * held queue to Writer::write. The members are built as file, writer, engine and destroyed in the
 * reverse order, so the references between them stay valid.
 */
#include "monitor/eventswriter.h"

#include <QDir>

namespace tilt::monitor {

// The events file's own part: each event appended to its day's file.
class EventsWriter::Writer : public OutputEngine<AlarmEvent>::Destination {
public:
    Writer(EventsFile &file, const QString &folder) : m_file(file), m_where(QDir::toNativeSeparators(folder)) {}
    ~Writer() override { m_file.close(); }

    WriteResult write(std::deque<AlarmEvent> &held, const std::atomic<bool> &) override
    {
        WriteResult r;
        while (!held.empty()) {
            // An event leaves the queue only after its write succeeded. On a failure it stays in
            // front and the loop ends, so no later event overtakes it.
            if (!m_file.write(held.front())) {
                r.failed = true;
                r.reason = m_file.errorString();
                break;
            }
            held.pop_front();
            ++r.written;
        }
        return r;
    }
    QString where() const override { return m_where; }

private:
    EventsFile &m_file;
    const QString m_where;
};

EventsWriter::EventsWriter(const QString &folder)
    : m_file(std::make_unique<EventsFile>(folder)), m_writer(std::make_unique<Writer>(*m_file, folder))
{
    m_engine = std::make_unique<OutputEngine<AlarmEvent>>(
        OutputPolicy::of(QStringLiteral("events file"), QStringLiteral("events"), kQueueLimit, AtBound::DropNewest), *m_writer);
    // Started last, once the file and the writer it uses exist.
    m_engine->start();
}

EventsWriter::~EventsWriter()
{
    // Waits with the default limit, kStopWaitMs (5000 ms).
    stop();
}

void EventsWriter::post(const AlarmEvent &event)
{
    m_engine->take(event);
}

bool EventsWriter::drain()
{
    return m_engine->drain();
}

void EventsWriter::stop(int waitMs)
{
    m_engine->finish(waitMs, OutputEngine<AlarmEvent>::Rest::Drop);
}

OutputCounts EventsWriter::counts() const
{
    return m_engine->counts();
}

} // namespace tilt::monitor
