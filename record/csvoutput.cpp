#include "record/csvoutput.h"

#include "readings/csvwriter.h"
#include "record/csvio.h"

#include <QDir>

#include <cerrno>

namespace tilt::record {

namespace {

// The most bytes of one write: no more than a pipe takes at once when it says it takes any,
// so that a write never blocks and the thread sees the end of the run in time.
constexpr qsizetype kChunkBytes = 4096;
constexpr int kPollMs = 100;

} // namespace

// The CSV output's own part: rows to the file or standard output, whole.
class CsvOutput::Writer : public OutputEngine<QByteArray>::Destination {
public:
    ~Writer() override
    {
        if (!m_stdout && m_fd >= 0)
            csvio::closeFile(m_fd);
    }

    bool open(const QString &path, QString *error)
    {
        m_path = path;
        m_stdout = path == QLatin1String("-");
        m_fd = m_stdout ? csvio::standardOutput() : openFile(error);
        if (m_fd < 0)
            return false;
        if (m_stdout || csvio::needsHeader(m_fd))
            m_prefix = csvHeader();
        return true;
    }

    void reopen()
    {
        if (!m_stdout)
            m_reopen = true;
    }

    QString where() const override
    {
        return m_stdout ? QStringLiteral("standard output") : QDir::toNativeSeparators(m_path);
    }

    WriteResult write(std::deque<QByteArray> &held, const std::atomic<bool> &ended) override
    {
        WriteResult r;
        if (m_reopen.exchange(false))
            r.note = openAgain();
        // The header's rest, then whole rows from the head, the rest of a cut one first.
        QByteArray bytes = m_prefix;
        qsizetype rows = 0;
        for (auto it = held.begin(); it != held.end() && bytes.size() < 16 * kChunkBytes; ++it, ++rows)
            bytes += it == held.begin() && m_cut > 0 ? it->sliced(m_cut) : *it;
        int error = 0;
        qsizetype n = put(bytes, &error, ended);
        const qsizetype ofPrefix = std::min(n, m_prefix.size());
        m_prefix.remove(0, ofPrefix);
        n -= ofPrefix;
        for (qsizetype i = 0; i < rows && n > 0; ++i) {
            const qsizetype rest = held.front().size() - m_cut;
            if (n < rest) {
                m_cut += n;
                break;
            }
            n -= rest;
            m_cut = 0;
            held.pop_front();
            ++r.written;
        }
        if (error == EPIPE) {
            // Nobody reads the pipe any more, nor will: the output ends; the log is the record.
            r.gone = true;
            r.goneText = QStringLiteral("csv: the reader of %1 has gone; no more CSV rows this run (the log goes on)").arg(where());
            m_cut = 0;
        } else if (error != 0) {
            r.failed = true;
            r.reason = csvio::errorText(error);
        }
        return r;
    }

private:
    int openFile(QString *error) const
    {
        int code = 0;
        const int fd = csvio::openForAppend(m_path, &code);
        if (fd < 0 && error)
            *error = csvio::errorText(code);
        return fd;
    }

    // The file opened anew; a line for the user when it cannot be.
    QString openAgain()
    {
        QString error;
        const int fd = openFile(&error);
        if (fd < 0)
            return QStringLiteral("csv: cannot open %1 again (%2); rows go to the file it had open")
                .arg(QDir::toNativeSeparators(m_path), error);
        const bool empty = csvio::needsHeader(fd);
        csvio::closeFile(m_fd);
        m_fd = fd;
        // The rest of a cut row belongs to the file it began in: it goes first all the same,
        // and the header after it would only split the file's rows.
        if (empty && m_cut == 0 && m_prefix.isEmpty())
            m_prefix = csvHeader();
        return {};
    }

    // Writes `bytes` whole or up to the first failure or the end of the run; what it wrote.
    // Sets `error` (errno) at a failure.
    qsizetype put(const QByteArray &bytes, int *error, const std::atomic<bool> &ended)
    {
        qsizetype done = 0;
        // A reader that stalls takes nothing for a while: the thread looks at the end of the
        // run meanwhile.
        while (done < bytes.size() && !ended) {
            // A chunk ends with a row: a pipe takes a write of this size whole or not at all,
            // so that the end, which may leave a write behind, never leaves half a row.
            qsizetype size = std::min(kChunkBytes, bytes.size() - done);
            if (const qsizetype end = bytes.lastIndexOf('\n', done + size - 1); end >= done && done + size < bytes.size())
                size = end + 1 - done;
            const qsizetype n = csvio::writeSome(m_fd, bytes.constData() + done, size, kPollMs, error);
            if (n > 0)
                done += n;
            else if (n < 0)
                break;
        }
        return done;
    }

    QString m_path;
    bool m_stdout = false;
    int m_fd = -1;
    QByteArray m_prefix;     // the header, or what of it is still to be written
    qsizetype m_cut = 0;     // bytes of the head row already written: a short write cut it
    std::atomic<bool> m_reopen{false};
};

CsvOutput::CsvOutput() : m_writer(std::make_unique<Writer>())
{
    m_engine = std::make_unique<OutputEngine<QByteArray>>(
        OutputPolicy::of(QStringLiteral("csv"), QStringLiteral("rows"), kQueueLimit, AtBound::DropNewest), *m_writer);
}

CsvOutput::~CsvOutput()
{
    finish(0);
}

bool CsvOutput::open(const QString &path, QString *error)
{
    if (!m_writer->open(path, error))
        return false;
    m_engine->start();
    return true;
}

void CsvOutput::take(const Reading &reading)
{
    m_engine->take(csvRow(reading));
}

OutputCounts CsvOutput::counts() const
{
    return m_engine->counts();
}

void CsvOutput::reopen()
{
    m_writer->reopen();
}

void CsvOutput::finish(int waitMs)
{
    // What waits is written, unless the file fails or the time is up; the rest is counted.
    m_engine->finish(waitMs, OutputEngine<QByteArray>::Rest::Drop);
}

} // namespace tilt::record
