#include "log/measurementlog.h"

#include "base/places.h"
#include "log/archivename.h"
#include "log/logfileio.h"
#include "log/recordformat.h"

#include <QDateTime>
#include <QDir>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <utility>

namespace tilt {

namespace {

std::atomic<int> g_writeDelayMs{0};
std::atomic<MeasurementLog::WriteHook> g_writeHook{nullptr};
// How often the writer tries the held records again on its own.
std::atomic<int> g_retryMs{1000};

// The most bytes joined for one write: a folder that comes back after a long absence gets its
// held records in writes of this size, not in one copy of them all.
constexpr qsizetype kBatchBytes = 256 * 1024;

} // namespace

// The log's own part of its output: records appended to their files, the oldest moved to a
// rescue file at the bound.
class MeasurementLog::Writer : public Engine::Destination {
public:
    explicit Writer(const QString &dir) : m_where(QDir::toNativeSeparators(dir)) {}
    ~Writer() override { logio::closeFile(m_rescueFd); }

    WriteResult write(std::deque<Pending> &held, const std::atomic<bool> &) override
    {
        WriteResult r;
        r.written = writeBatch(held);
        r.failed = !held.empty();
        if (r.failed)
            r.reason = QStringLiteral("its file cannot be opened or takes no more");
        return r;
    }

    qsizetype spill(std::deque<Pending> &held, qsizetype count) override;
    QString spillPath() const override { return m_rescuePath; }
    QString where() const override { return m_where; }

    void closeRescue()
    {
        logio::closeFile(m_rescueFd);
        m_rescueFd = -1;
    }

private:
    // Writes `batch` in order; returns how many records reached their file. The rest (from the
    // first that failed) stays in `batch`. A file that does not open costs only the open.
    static qsizetype writeBatch(std::deque<Pending> &batch);
    // Opens the rescue file for the records to come: the one in use, or a new one.
    bool openRescue();

    const QString m_where;
    int m_rescueFd = -1;
    QString m_rescuePath;
};

MeasurementLog::MeasurementLog(QString dir, QString fileName, QObject *parent)
    : QObject(parent),
      m_dir(std::move(dir)),
      m_fileName(std::move(fileName)),
      m_path(pathIn(m_dir, m_fileName)),
      m_writer(std::make_unique<Writer>(m_dir))
{
    // The log never drops a record: past the bound the oldest go to the rescue file.
    OutputPolicy policy = OutputPolicy::of(QStringLiteral("log"), QStringLiteral("records"), kDefaultHoldLimit, AtBound::SpillOldest);
    policy.firstRetryMs = policy.lastRetryMs = g_retryMs.load();
    policy.threadName = "log writer";
    m_engine = std::make_unique<Engine>(policy, *m_writer);
    m_engine->setTurnHandler([this](bool changed) {
        if (!m_reportChangesOnly || changed)
            QMetaObject::invokeMethod(this, [this] { emit progress(); }, Qt::QueuedConnection);
    });
    m_engine->start();
}

MeasurementLog::~MeasurementLog()
{
    if (m_closed)
        return;
    const Result r = close();
    if (r.unwritten > 0 && !r.rescuePath.isEmpty())
        std::fprintf(stderr, "%s: %lld records that %s could not take are in %s\n",
                     qPrintable(QCoreApplication::applicationName()), static_cast<long long>(r.unwritten),
                     qPrintable(r.path), qPrintable(r.rescuePath));
    else if (r.unwritten > 0)
        std::fprintf(stderr, "%s: %lld records could not be written to %s nor to a rescue file\n",
                     qPrintable(QCoreApplication::applicationName()), static_cast<long long>(r.unwritten),
                     qPrintable(r.path));
}

void MeasurementLog::setWriteDelayForTesting(int milliseconds)
{
    g_writeDelayMs.store(milliseconds);
}

void MeasurementLog::setWriteHookForTesting(WriteHook hook)
{
    g_writeHook.store(hook);
}

void MeasurementLog::setRetryIntervalForTesting(int milliseconds)
{
    g_retryMs.store(milliseconds);
}

void MeasurementLog::setHoldLimit(qsizetype limit)
{
    m_holdLimit = limit;
    m_engine->setBound(limit);
}

bool MeasurementLog::create()
{
    QFile f(m_path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate);
}

void MeasurementLog::switchTo(const QString &dir, const QString &fileName)
{
    m_dir = dir;
    m_fileName = fileName;
    m_path = pathIn(m_dir, m_fileName);
}

bool MeasurementLog::append(const QString &xText, const QString &yText, const QString &stampDate,
                            const QString &stampTime, bool damaged)
{
    const qint64 recordNo = m_recordNo++;
    if (m_closed) {
        ++m_dropped;
        return false;
    }
    return m_engine->take(Pending{m_path, recordLine(recordNo, xText, yText, stampDate, stampTime, damaged)});
}

void MeasurementLog::setReports(Reports reports)
{
    m_reportChangesOnly = reports == Reports::Changes;
}

qint64 MeasurementLog::waitingRecords() const
{
    if (m_closed)
        return m_unwritten;
    return m_engine->counts().held;
}

bool MeasurementLog::drain()
{
    if (m_closed)
        return m_unwritten == 0;
    const bool none = m_engine->drain();
    emit progress();
    return none;
}

qsizetype MeasurementLog::Writer::writeBatch(std::deque<Pending> &batch)
{
    qsizetype done = 0;
    while (!batch.empty()) {
        // The run of records that go to one file: the file is opened first, and only then are
        // the records joined, a batch at a time.
        const QString path = batch.front().path;
        if (const WriteHook hook = g_writeHook.load())
            hook();
        if (const int delay = g_writeDelayMs.load(); delay > 0)
            QThread::msleep(delay);
        const int fd = logio::openForAppend(path);
        if (fd < 0)
            return done;
        bool whole = true;
        while (whole && !batch.empty() && batch.front().path == path) {
            QByteArray bytes;
            for (auto it = batch.begin(); it != batch.end() && it->path == path && bytes.size() < kBatchBytes; ++it)
                bytes += it->done == 0 ? it->line : it->line.sliced(it->done); // a lone record is shared, not copied
            qsizetype n = logio::writeAll(fd, bytes);
            whole = n == bytes.size();
            while (!batch.empty() && batch.front().path == path && n > 0) {
                Pending &p = batch.front();
                const qsizetype rest = p.line.size() - p.done;
                if (n < rest) {
                    p.done += n;
                    break;
                }
                n -= rest;
                batch.pop_front();
                ++done;
            }
        }
        logio::closeFile(fd);
        if (!whole)
            return done;
    }
    return done;
}

bool MeasurementLog::Writer::openRescue()
{
    if (m_rescueFd >= 0)
        return true;
    if (!m_rescuePath.isEmpty()) {
        m_rescueFd = logio::openForAppend(m_rescuePath);
        return m_rescueFd >= 0;
    }
    const QString name = archiveNameAt(QDateTime::currentDateTime(), QString::fromUtf16(kUnwrittenWord));
    const QString stem = name.chopped(4); // ".txt"
    // The folders are asked for one by one: the runtime folder only when the configuration
    // folder failed (Qt warns when the system names none).
    const std::function<QString()> folders[] = {
        [] { return QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation); },
        [] { return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation); },
        [] { return QDir::tempPath(); },
    };
    for (const auto &folderOf : folders) {
        const QString folder = folderOf();
        if (folder.isEmpty() || !QDir().mkpath(folder))
            continue;
        // A shared folder (the temporary one) may hold anything under the name, another
        // user's link among them: the file is made new, never opened through what is there,
        // and a taken name passes to the next.
        for (int n = 1; n <= 1000; ++n) {
            const QString path = pathIn(folder, n == 1 ? name : stem + QStringLiteral(" (%1).txt").arg(n));
            bool nameTaken = false;
            const int fd = logio::createNew(path, &nameTaken);
            if (fd >= 0) {
                m_rescueFd = fd;
                m_rescuePath = path;
                return true;
            }
            if (!nameTaken)
                break;
        }
    }
    return false;
}

qsizetype MeasurementLog::Writer::spill(std::deque<Pending> &held, qsizetype count)
{
    if (!openRescue())
        return 0; // held in memory then: better than lost
    // A record whose head a short write left in its file goes whole to the rescue file once
    // that head is cut off again; one whose head cannot be cut stays to be finished there.
    std::deque<Pending> kept;
    if (!held.empty() && held.front().done > 0 && count > 0) {
        if (logio::cutBack(held.front().path, held.front().done)) {
            held.front().done = 0;
        } else {
            kept.push_back(std::move(held.front()));
            held.pop_front();
            --count;
        }
    }
    qsizetype done = 0;
    while (done < count && !held.empty()) {
        QByteArray bytes;
        qsizetype inBatch = 0;
        for (auto it = held.begin(); it != held.end() && done + inBatch < count && bytes.size() < kBatchBytes; ++it, ++inBatch)
            bytes += it->line;
        const qsizetype n = logio::writeAll(m_rescueFd, bytes);
        qsizetype at = 0;
        qsizetype whole = 0;
        while (whole < inBatch && at + held[whole].line.size() <= n)
            at += held[whole++].line.size();
        for (qsizetype i = 0; i < whole; ++i)
            held.pop_front();
        done += whole;
        if (n != bytes.size()) {
            // The rescue file's disk is full too: what it took of a record is cut off again,
            // and the record stays held.
            closeRescue();
            if (n > at)
                logio::cutBack(m_rescuePath, n - at);
            break;
        }
    }
    while (!kept.empty()) {
        held.push_front(std::move(kept.back()));
        kept.pop_back();
    }
    return done;
}

QStringList MeasurementLog::rescueFolders()
{
    QStringList folders;
    for (const QString &f : {QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation),
                             QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation),
                             QDir::tempPath()})
        if (!f.isEmpty() && !folders.contains(f))
            folders << f;
    return folders;
}

MeasurementLog::Result MeasurementLog::ended(Engine::Rest rest)
{
    if (!m_closed) {
        m_spilledInRun = m_engine->counts().spilled;
        // Written for as long as writes succeed; what the last try could not write is left.
        const Engine::Finished f = m_engine->finish(-1, rest);
        m_writer->closeRescue();
        m_unwritten = f.left;
        m_closed = true;
        m_rescueAtEnd = f.left > 0 && f.spilled == f.left;
    }
    const QString rescuePath = m_engine->counts().spillPath;
    return {Outcome::LeftInPlace, m_path, qsizetype(m_unwritten),
            m_unwritten == 0 || m_rescueAtEnd ? rescuePath : QString(), m_spilledInRun};
}

MeasurementLog::Result MeasurementLog::close()
{
    return ended(Engine::Rest::Spill);
}

MeasurementLog::Result MeasurementLog::finish(const QString &stampDate, const QString &stampTime)
{
    // A log that is not kept takes its unwritten records with it, as the operator chose.
    const Result r = ended(m_keep ? Engine::Rest::Spill : Engine::Rest::Drop);
    const QString working = m_path;
    if (!m_keep) {
        if (QFile::remove(working) || !QFile::exists(working))
            return {Outcome::Deleted, working, r.unwritten, rescuePath(), r.spilled};
        return {Outcome::LeftInPlace, working, r.unwritten, rescuePath(), r.spilled};
    }
    const QString name = archiveName(stampDate, stampTime);
    // A file may take the free name between the look and the rename; QFile::rename never
    // replaces one, so the next free name is tried.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const QString target = freeArchivePath(m_dir, name);
        if (QFile::rename(working, target))
            return {Outcome::Archived, target, r.unwritten, r.rescuePath, r.spilled};
        if (!QFile::exists(working) || !QFile::exists(target))
            break;
    }
    return {Outcome::LeftInPlace, working, r.unwritten, r.rescuePath, r.spilled};
}

} // namespace tilt
