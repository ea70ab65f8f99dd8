#include "record/csvoutput.h"

#include "readings/csvwriter.h"
#include "record/csvio.h"

#include <QDir>

#include <cerrno>
#include <chrono>

namespace tilt::record {

namespace {

// A failed write is tried again after this long.
constexpr std::chrono::milliseconds kRetry{1000};
// The most bytes of one write: no more than a pipe takes at once when it says it takes any,
// so that a write never blocks and the thread sees the end of the run in time.
constexpr qsizetype kChunkBytes = 4096;
constexpr int kPollMs = 100;

} // namespace

CsvOutput::~CsvOutput()
{
    finish(0);
}

QString CsvOutput::where() const
{
    return m_stdout ? QStringLiteral("standard output") : QDir::toNativeSeparators(m_path);
}

int CsvOutput::openFile(QString *error) const
{
    int code = 0;
    const int fd = csvio::openForAppend(m_path, &code);
    if (fd < 0 && error)
        *error = csvio::errorText(code);
    return fd;
}

bool CsvOutput::open(const QString &path, QString *error)
{
    m_path = path;
    m_stdout = path == QLatin1String("-");
    m_fd = m_stdout ? csvio::standardOutput() : openFile(error);
    if (m_fd < 0)
        return false;
    if (m_stdout || csvio::needsHeader(m_fd))
        m_queue.push_back({csvHeader(), false});
    m_thread = std::thread([this] { run(); });
    return true;
}

void CsvOutput::take(const Reading &reading)
{
    QByteArray row = csvRow(reading);
    bool wake;
    {
        std::lock_guard lock(m_mutex);
        ++m_counts.taken;
        if (m_stopped || m_finishing || !m_thread.joinable() || qsizetype(m_queue.size()) >= kQueueLimit) {
            ++m_counts.dropped;
            if (!m_stopped && !m_finishing && m_counts.problem.isEmpty())
                m_counts.problem = QStringLiteral("csv: %1 rows wait for %2; further rows are dropped until it takes them")
                                       .arg(kQueueLimit)
                                       .arg(where());
            return;
        }
        wake = m_queue.empty();
        m_queue.push_back({std::move(row), true});
        ++m_counts.held;
    }
    if (wake)
        m_wake.notify_one();
}

OutputCounts CsvOutput::counts() const
{
    std::lock_guard lock(m_mutex);
    return m_counts;
}

void CsvOutput::reopen()
{
    if (m_stdout)
        return;
    {
        std::lock_guard lock(m_mutex);
        m_reopen = true;
    }
    m_wake.notify_one();
}

qsizetype CsvOutput::put(const QByteArray &bytes, int *error)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        {
            std::lock_guard lock(m_mutex);
            if (m_quit)
                break;
        }
        // A reader that stalls takes nothing for a while: the thread looks at the end of the
        // run meanwhile.
        const qsizetype n = csvio::writeSome(m_fd, bytes.constData() + done, std::min(kChunkBytes, bytes.size() - done),
                                             kPollMs, error);
        if (n > 0)
            done += n;
        else if (n < 0)
            break;
    }
    return done;
}

void CsvOutput::run()
{
    std::unique_lock lock(m_mutex);
    bool failing = false;
    while (!m_quit) {
        if (m_reopen) {
            m_reopen = false;
            lock.unlock();
            QString error;
            const int fd = openFile(&error);
            const bool empty = fd >= 0 && csvio::needsHeader(fd);
            lock.lock();
            if (fd >= 0) {
                csvio::closeFile(m_fd);
                m_fd = fd;
                // The rest of a cut row belongs to the file it began in: it goes first all
                // the same, and the header after it would only split the file's rows.
                if (empty && m_cut == 0)
                    m_queue.push_front({csvHeader(), false});
                failing = false;
            } else {
                m_counts.problem = QStringLiteral("csv: cannot open %1 again (%2); rows go to the file it had open")
                                       .arg(QDir::toNativeSeparators(m_path), error);
            }
        }
        if (m_stopped || m_queue.empty()) {
            m_idle.notify_all();
            m_wake.wait(lock);
            continue;
        }
        // Whole rows from the head, the rest of a cut one first.
        QByteArray bytes;
        qsizetype rows = 0;
        for (auto it = m_queue.begin(); it != m_queue.end() && bytes.size() < 16 * kChunkBytes; ++it, ++rows)
            bytes += it == m_queue.begin() && m_cut > 0 ? it->bytes.sliced(m_cut) : it->bytes;
        lock.unlock();
        int error = 0;
        qsizetype n = put(bytes, &error);
        lock.lock();
        for (qsizetype i = 0; i < rows && n > 0; ++i) {
            const qsizetype rest = m_queue.front().bytes.size() - m_cut;
            if (n < rest) {
                m_cut += n;
                break;
            }
            n -= rest;
            m_cut = 0;
            if (m_queue.front().reading) {
                ++m_counts.written;
                --m_counts.held;
            }
            m_queue.pop_front();
        }
        if (error == EPIPE) {
            // Nobody reads the pipe any more, nor will: the output ends; the log is the record.
            m_stopped = true;
            for (const Row &row : m_queue)
                if (row.reading) {
                    --m_counts.held;
                    ++m_counts.dropped;
                }
            m_queue.clear();
            m_cut = 0;
            m_counts.failing = false;
            m_counts.problem = QStringLiteral("csv: the reader of %1 has gone; no more CSV rows this run (the log goes on)")
                                   .arg(where());
            continue;
        }
        if (error != 0) {
            if (!failing)
                m_counts.problem = QStringLiteral("csv: cannot write %1 (%2); rows wait and are written when it takes them")
                                       .arg(where(), csvio::errorText(error));
            failing = true;
            m_counts.failing = true;
            m_idle.notify_all();
            m_wake.wait_for(lock, kRetry, [this] { return m_quit || m_reopen; });
            continue;
        }
        if (failing) {
            failing = false;
            m_counts.failing = false;
            m_counts.problem.clear();
        }
    }
}

void CsvOutput::finish(int waitMs)
{
    if (!m_thread.joinable())
        return;
    {
        std::unique_lock lock(m_mutex);
        m_finishing = true;
        m_wake.notify_all();
        // What waits is written, unless the file fails or the time is up.
        m_idle.wait_for(lock, std::chrono::milliseconds(waitMs),
                        [this] { return m_queue.empty() || m_stopped || m_counts.failing; });
        m_quit = true;
    }
    m_wake.notify_all();
    m_thread.join();
    // Rows that did not make it are lost to the CSV: counted, and said.
    qint64 lost = 0;
    for (const Row &row : m_queue)
        lost += row.reading ? 1 : 0;
    m_queue.clear();
    if (lost > 0) {
        m_counts.held -= lost;
        m_counts.dropped += lost;
        m_counts.problem = QStringLiteral("csv: %1 rows could not be written to %2 by the end").arg(lost).arg(where());
    }
    if (!m_stdout && m_fd >= 0)
        csvio::closeFile(m_fd);
    m_fd = -1;
}

} // namespace tilt::record
