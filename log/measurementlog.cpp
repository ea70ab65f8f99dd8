#include "log/measurementlog.h"

#include "log/archivename.h"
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
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <unistd.h>
#include <cstdio>
#include <functional>
#include <utility>

namespace tilt {

namespace {

std::atomic<int> g_writeDelayMs{0};
std::atomic<MeasurementLog::WriteHook> g_writeHook{nullptr};

// How often the writer tries the held records again on its own.
constexpr std::chrono::milliseconds kRetry{1000};

// Writes `bytes` to `fd`, going on after a short write or a signal; the bytes written, which
// fall short of all of them only when the file took no more.
qsizetype writeAll(int fd, const QByteArray &bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, std::size_t(bytes.size() - done));
        if (n > 0)
            done += n;
        else if (n < 0 && errno == EINTR)
            continue;
        else
            break;
    }
    return done;
}

QString joinPath(const QString &dir, const QString &name)
{
    return dir + QLatin1Char('/') + name;
}

} // namespace

MeasurementLog::MeasurementLog(QString dir, QString fileName, QObject *parent)
    : QObject(parent),
      m_dir(std::move(dir)),
      m_fileName(std::move(fileName)),
      m_path(joinPath(m_dir, m_fileName))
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

bool MeasurementLog::create()
{
    QFile f(m_path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate);
}

void MeasurementLog::switchTo(const QString &dir, const QString &fileName)
{
    m_dir = dir;
    m_fileName = fileName;
    m_path = joinPath(m_dir, m_fileName);
}

bool MeasurementLog::append(const QString &xText, const QString &yText, const QString &stampDate,
                            const QString &stampTime, bool damaged)
{
    const qint64 recordNo = m_recordNo++;
    if (m_closed || (m_holdLimit > 0 && waitingRecords() >= m_holdLimit)) {
        ++m_dropped;
        return false;
    }
    Pending record{m_path, recordLine(recordNo, xText, yText, stampDate, stampTime, damaged)};
    ++m_appended;
    {
        const std::lock_guard lock(m_mutex);
        m_queue.push_back(std::move(record));
        ++m_asked;
    }
    m_wake.notify_one();
    return true;
}

void MeasurementLog::setReports(Reports reports)
{
    m_reportChangesOnly = reports == Reports::Changes;
    const std::lock_guard lock(m_mutex);
    m_sharedChangesOnly = m_reportChangesOnly;
}

void MeasurementLog::takeShared() const
{
    const std::lock_guard lock(m_mutex);
    m_reportTaken = m_reports;
    m_written = m_sharedWritten;
    m_failing = m_sharedFailing;
}

bool MeasurementLog::drain()
{
    if (!m_thread)
        return m_held.empty();
    quint64 report;
    qint64 written;
    bool failing;
    {
        std::unique_lock lock(m_mutex);
        const quint64 target = ++m_asked;
        m_wake.notify_one();
        m_answer.wait(lock, [&] { return m_tried >= target; });
        report = m_reports;
        written = m_sharedWritten;
        failing = m_sharedFailing;
    }
    // The writer's latest state, taken at once; queued reports up to it change nothing then.
    m_reportTaken = std::max(m_reportTaken, report);
    m_written = written;
    m_failing = failing;
    emit progress();
    return waitingRecords() == 0;
}

void MeasurementLog::takeReport(quint64 report, qint64 written, bool failing)
{
    // Reports are queued from the writer, and drain() takes the latest at once: one older
    // than one already taken changes no count. With reports on changes only, the counts may
    // have been read from the writer before its report comes; the report still tells of the
    // change.
    if (report > m_reportTaken) {
        m_reportTaken = report;
        m_written = written;
        m_failing = failing;
    } else if (!m_reportChangesOnly) {
        return;
    }
    emit progress();
}

void MeasurementLog::writerLoop()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        while (m_asked == m_tried && !m_stop) {
            if (m_held.empty())
                m_wake.wait(lock);
            else if (m_wake.wait_for(lock, kRetry) == std::cv_status::timeout)
                break; // time to try the held records again
        }
        if (m_asked == m_tried && m_stop)
            return;
        const quint64 asked = m_asked;
        for (Pending &p : m_queue)
            m_held.push_back(std::move(p));
        m_queue.clear();
        lock.unlock();
        const qsizetype written = writeBatch(m_held);
        lock.lock();
        m_tried = asked;
        m_sharedWritten += written;
        const bool changed = m_sharedFailing != !m_held.empty();
        m_sharedFailing = !m_held.empty();
        const quint64 report = ++m_reports;
        m_answer.notify_all();
        if (m_sharedChangesOnly && !changed)
            continue;
        const qint64 total = m_sharedWritten;
        const bool failing = m_sharedFailing;
        QMetaObject::invokeMethod(
            this, [this, report, total, failing] { takeReport(report, total, failing); }, Qt::QueuedConnection);
    }
}

qsizetype MeasurementLog::writeBatch(std::deque<Pending> &batch)
{
    qsizetype done = 0;
    while (!batch.empty()) {
        // The run of records that go to one file, in one write.
        const QString path = batch.front().path;
        QByteArray bytes;
        for (auto it = batch.begin(); it != batch.end() && it->path == path; ++it)
            bytes += it->done == 0 ? it->line : it->line.sliced(it->done); // a lone record is shared, not copied
        if (const WriteHook hook = g_writeHook.load())
            hook();
        if (const int delay = g_writeDelayMs.load(); delay > 0)
            QThread::msleep(delay);
        // Opened for appending by the system (O_APPEND), so that every write goes to the end, also
        // of a device, and written straight from the record's bytes, so that a short write is seen
        // as it happens and what reached the file is never written twice.
        const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0)
            return done;
        qsizetype n = writeAll(fd, bytes);
        ::close(fd);
        const bool whole = n == bytes.size();
        while (!batch.empty() && batch.front().path == path) {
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
        if (!whole)
            return done;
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
    m_written = m_sharedWritten;
    m_failing = m_sharedFailing;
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
    const QString name = archiveNameAt(QDateTime::currentDateTime(), QString::fromUtf16(kUnwrittenWord));
    QByteArray bytes;
    for (const Pending &p : m_held)
        bytes += p.line;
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
        // A file that takes the free name between the look and the open is never replaced.
        for (int attempt = 0; attempt < 100; ++attempt) {
            const QString path = freeArchivePath(folder, name);
            QFile f(path);
            if (!f.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
                if (QFileInfo::exists(path))
                    continue;
                break;
            }
            if (f.write(bytes) == bytes.size() && f.flush()) {
                f.close();
                if (f.error() == QFileDevice::NoError)
                    return path;
            }
            f.close();
            f.remove();
            break;
        }
    }
    return QString();
}

MeasurementLog::Result MeasurementLog::close()
{
    if (!m_closed) {
        drain();
        stopWriter();
        m_closed = true;
    }
    Result r{Outcome::LeftInPlace, m_path, qsizetype(m_held.size()), QString()};
    if (!m_held.empty())
        r.rescuePath = rescue();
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
    if (!m_keep) {
        if (QFile::remove(working) || !QFile::exists(working))
            return {Outcome::Deleted, working, unwritten, QString()};
        return {Outcome::LeftInPlace, working, unwritten, QString()};
    }
    const QString rescuePath = unwritten > 0 ? rescue() : QString();
    const QString name = archiveName(stampDate, stampTime);
    // A file may take the free name between the look and the rename; QFile::rename never
    // replaces one, so the next free name is tried.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const QString target = freeArchivePath(m_dir, name);
        if (QFile::rename(working, target))
            return {Outcome::Archived, target, unwritten, rescuePath};
        if (!QFile::exists(working) || !QFile::exists(target))
            break;
    }
    return {Outcome::LeftInPlace, working, unwritten, rescuePath};
}

} // namespace tilt
