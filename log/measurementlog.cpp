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

MeasurementLog::MeasurementLog(QString dir, QString fileName, QObject *parent)
    : QObject(parent),
      m_dir(std::move(dir)),
      m_fileName(std::move(fileName)),
      m_path(pathIn(m_dir, m_fileName))
{
    m_thread.reset(QThread::create([this] { writerLoop(); }));
    m_thread->setObjectName(QStringLiteral("log writer"));
    m_thread->start();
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
    {
        const std::lock_guard lock(m_mutex);
        m_sharedHoldLimit = limit;
    }
    m_wake.notify_one();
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
    Pending record{m_path, recordLine(recordNo, xText, yText, stampDate, stampTime, damaged)};
    ++m_appended;
    bool wake;
    {
        const std::lock_guard lock(m_mutex);
        // A writer that is busy, or one that waits for its next try, finds the queue itself.
        wake = m_queue.empty();
        m_queue.push_back(std::move(record));
    }
    if (wake)
        m_wake.notify_one();
    return true;
}

void MeasurementLog::setReports(Reports reports)
{
    m_reportChangesOnly = reports == Reports::Changes;
    const std::lock_guard lock(m_mutex);
    m_sharedChangesOnly = m_reportChangesOnly;
}

void MeasurementLog::take(const Shared &state) const
{
    m_written = state.written;
    m_spilled = state.spilled;
    m_failing = state.failing;
    m_rescuePath = state.rescuePath;
}

void MeasurementLog::takeShared() const
{
    const std::lock_guard lock(m_mutex);
    m_reportTaken = m_reports;
    take(m_shared);
}

bool MeasurementLog::drain()
{
    if (!m_thread)
        return m_held.empty();
    quint64 report;
    Shared state;
    {
        std::unique_lock lock(m_mutex);
        const quint64 target = ++m_asked;
        m_wake.notify_one();
        m_answer.wait(lock, [&] { return m_tried >= target; });
        report = m_reports;
        state = m_shared;
    }
    // The writer's latest state, taken at once; queued reports up to it change nothing then.
    m_reportTaken = std::max(m_reportTaken, report);
    take(state);
    emit progress();
    return waitingRecords() == 0;
}

void MeasurementLog::takeReport(quint64 report, const Shared &state)
{
    // Reports are queued from the writer, and drain() takes the latest at once: one older
    // than one already taken changes no count. With reports on changes only, the counts may
    // have been read from the writer before its report comes; the report still tells of the
    // change.
    if (report > m_reportTaken) {
        m_reportTaken = report;
        take(state);
    } else if (!m_reportChangesOnly) {
        return;
    }
    emit progress();
}

void MeasurementLog::writerLoop()
{
    using Clock = std::chrono::steady_clock;
    Clock::time_point nextTry = Clock::now();
    std::unique_lock lock(m_mutex);
    for (;;) {
        const quint64 asked = m_asked;
        const bool stop = m_stop;
        for (Pending &p : m_queue)
            m_held.push_back(std::move(p));
        m_queue.clear();
        const bool wasFailing = m_shared.failing;
        const qsizetype limit = m_sharedHoldLimit;
        // While writes fail, a new record waits for the next try: only a drain, the end or
        // the retry's time tries at once.
        const bool due = !m_held.empty() && (!wasFailing || asked != m_tried || stop || Clock::now() >= nextTry);
        lock.unlock();
        const qsizetype written = due ? writeBatch(m_held) : 0;
        const bool failing = due ? !m_held.empty() : wasFailing && !m_held.empty();
        if (due && failing)
            nextTry = Clock::now() + std::chrono::milliseconds(g_retryMs.load());
        const qsizetype spilled = failing && limit > 0 && qsizetype(m_held.size()) > limit
            ? spill(qsizetype(m_held.size()) - limit)
            : 0;
        lock.lock();
        const bool changed = m_shared.failing != failing || m_shared.rescuePath != m_writerRescuePath;
        m_shared.written += written;
        m_shared.spilled += spilled;
        m_shared.failing = failing;
        m_shared.rescuePath = m_writerRescuePath;
        const bool answered = asked != m_tried;
        m_tried = asked;
        if (due || spilled > 0 || answered || changed) {
            const quint64 report = ++m_reports;
            m_answer.notify_all();
            if (!m_sharedChangesOnly || changed) {
                const Shared state = m_shared;
                QMetaObject::invokeMethod(
                    this, [this, report, state] { takeReport(report, state); }, Qt::QueuedConnection);
            }
        }
        if (stop && m_queue.empty() && m_asked == m_tried)
            return;
        while (m_queue.empty() && m_asked == m_tried && m_stop == stop) {
            if (!failing) {
                m_wake.wait(lock);
            } else if (m_wake.wait_until(lock, nextTry) == std::cv_status::timeout) {
                break; // time to try the held records again
            }
        }
    }
}

qsizetype MeasurementLog::writeBatch(std::deque<Pending> &batch)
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

bool MeasurementLog::openRescue()
{
    if (m_rescueFd >= 0)
        return true;
    if (!m_writerRescuePath.isEmpty()) {
        m_rescueFd = logio::openForAppend(m_writerRescuePath);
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
            bool taken = false;
            const int fd = logio::createNew(path, &taken);
            if (fd >= 0) {
                m_rescueFd = fd;
                m_writerRescuePath = path;
                return true;
            }
            if (!taken)
                break;
        }
    }
    return false;
}

qsizetype MeasurementLog::spill(qsizetype count)
{
    if (!openRescue())
        return 0; // held in memory then: better than lost
    qsizetype done = 0;
    while (done < count) {
        QByteArray bytes;
        qsizetype inBatch = 0;
        for (auto it = m_held.begin(); done + inBatch < count && bytes.size() < kBatchBytes; ++it, ++inBatch)
            bytes += it->done == 0 ? it->line : it->line.sliced(it->done);
        qsizetype n = logio::writeAll(m_rescueFd, bytes);
        const bool whole = n == bytes.size();
        while (n > 0) {
            Pending &p = m_held.front();
            const qsizetype rest = p.line.size() - p.done;
            if (n < rest) {
                p.done += n;
                break;
            }
            n -= rest;
            m_held.pop_front();
            ++done;
        }
        if (!whole) {
            logio::closeFile(m_rescueFd);
            m_rescueFd = -1;
            break;
        }
    }
    return done;
}

void MeasurementLog::stopWriter()
{
    if (!m_thread)
        return;
    {
        const std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_one();
    m_thread->wait();
    m_thread.reset();
    // Reports still queued are older than what the writer leaves behind.
    m_reportTaken = m_reports;
    take(m_shared);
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

QString MeasurementLog::rescue()
{
    const qsizetype count = qsizetype(m_held.size());
    const qsizetype went = spill(count);
    logio::closeFile(m_rescueFd);
    m_rescueFd = -1;
    m_rescuePath = m_writerRescuePath;
    return went == count ? m_writerRescuePath : QString();
}

MeasurementLog::Result MeasurementLog::close()
{
    if (!m_closed) {
        drain();
        stopWriter();
        m_closed = true;
    }
    Result r{Outcome::LeftInPlace, m_path, qsizetype(m_held.size()), QString(), m_spilled};
    if (!m_held.empty()) {
        r.rescuePath = rescue();
    } else {
        // The rescue file that took spilled records stays as it is; only its descriptor goes.
        logio::closeFile(m_rescueFd);
        m_rescueFd = -1;
        r.rescuePath = m_rescuePath;
    }
    return r;
}

MeasurementLog::Result MeasurementLog::finish(const QString &stampDate, const QString &stampTime)
{
    if (!m_closed) {
        drain();
        stopWriter();
        m_closed = true;
    }
    const qsizetype unwritten = qsizetype(m_held.size());
    const QString working = m_path;
    if (unwritten == 0 || !m_keep) {
        logio::closeFile(m_rescueFd);
        m_rescueFd = -1;
    }
    if (!m_keep) {
        if (QFile::remove(working) || !QFile::exists(working))
            return {Outcome::Deleted, working, unwritten, m_rescuePath, m_spilled};
        return {Outcome::LeftInPlace, working, unwritten, m_rescuePath, m_spilled};
    }
    const QString rescuePath = unwritten > 0 ? rescue() : m_rescuePath;
    const QString name = archiveName(stampDate, stampTime);
    // A file may take the free name between the look and the rename; QFile::rename never
    // replaces one, so the next free name is tried.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const QString target = freeArchivePath(m_dir, name);
        if (QFile::rename(working, target))
            return {Outcome::Archived, target, unwritten, rescuePath, m_spilled};
        if (!QFile::exists(working) || !QFile::exists(target))
            break;
    }
    return {Outcome::LeftInPlace, working, unwritten, rescuePath, m_spilled};
}

} // namespace tilt
