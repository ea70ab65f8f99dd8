/*
 * Keeps batches of lines as files in one folder, indexed by a map whose first entry is the oldest.
 * open() must succeed first: it takes the folder's lock and rebuilds the map and both totals from
 * file names and sizes. A sender reads head() and calls popHead() once the lines are delivered, so
 * a segment not popped is found again by a later open(). Each change to the map changes m_lines
 * and m_bytes with it. There is no mutex here, so calls on one object must not overlap.
 */
#include "historian/spool.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSaveFile>

namespace tilt::historian {

namespace {

// The first sequence of a new spool: room below it for segments put in front.
constexpr qint64 kFirstSequence = 1'000'000'000'000'000;

// The sequence is padded to the 20 digits that open() looks for: 5000 lines at kFirstSequence give
// "00001000000000000000-5000.lp".
QString segmentName(qint64 seq, qint64 lines)
{
    return QStringLiteral("%1-%2.lp").arg(seq, 20, 10, QLatin1Char('0')).arg(lines);
}

} // namespace

Spool::~Spool()
{
    close();
}

bool Spool::open(const QString &dir, qint64 maxBytes, QString *error)
{
    close();
    if (!QDir().mkpath(dir)) {
        *error = QStringLiteral("cannot make the spool folder %1").arg(QDir::toNativeSeparators(dir));
        return false;
    }
    // Held in a local until the folder has been read, so that a failed open() leaves isOpen()
    // false. tryLock(0) does not wait for another holder.
    auto lock = std::make_unique<QLockFile>(dir + QStringLiteral("/lock"));
    if (!lock->tryLock(0)) {
        *error = lock->error() == QLockFile::LockFailedError
            ? QStringLiteral("the spool folder %1 is in use by another recorder").arg(QDir::toNativeSeparators(dir))
            : QStringLiteral("cannot write in the spool folder %1").arg(QDir::toNativeSeparators(dir));
        return false;
    }
    m_dir = dir;
    m_maxBytes = maxBytes;
    m_lines = 0;
    m_bytes = 0;
    m_segments.clear();
    static const QRegularExpression name(QStringLiteral("^(\\d{20})-(\\d+)\\.lp$"));
    const QFileInfoList files = QDir(dir).entryInfoList({QStringLiteral("*.lp")}, QDir::Files);
    for (const QFileInfo &f : files) {
        const auto m = name.match(f.fileName());
        if (!m.hasMatch())
            continue;
        // The line count is taken from the name, so no segment has to be read here; head() checks
        // it against the content later.
        Segment s{f.fileName(), m.captured(2).toLongLong(), f.size()};
        m_segments.emplace(m.captured(1).toLongLong(), s);
        m_lines += s.lines;
        m_bytes += s.bytes;
    }
    m_lock = std::move(lock);
    return true;
}

void Spool::close()
{
    if (m_lock)
        m_lock->unlock();
    m_lock.reset();
    m_segments.clear();
    m_lines = 0;
    m_bytes = 0;
}

Spool::Result Spool::write(const QByteArrayList &lines, bool front, QString *error)
{
    if (lines.isEmpty())
        return Result::Written;
    qint64 size = 0;
    for (const QByteArray &l : lines)
        size += l.size() + 1;
    // The size includes one line end for each line, so it equals the file's size. A batch that
    // reaches the bound exactly still fits, and Full is returned before any file is made.
    if (m_bytes + size > m_maxBytes)
        return Result::Full;
    // With segments 10 to 12 held, a batch in front gets 9 and one at the back gets 13. This keeps
    // the map's order the sending order.
    const qint64 seq = m_segments.empty() ? kFirstSequence
        : front                           ? m_segments.begin()->first - 1
                                          : m_segments.rbegin()->first + 1;
    const QString fileName = segmentName(seq, lines.size());
    QSaveFile f(m_dir + u'/' + fileName);
    if (!f.open(QIODevice::WriteOnly)) {
        *error = QStringLiteral("cannot write the spool file %1: %2").arg(QDir::toNativeSeparators(f.fileName()), f.errorString());
        return Result::Failed;
    }
    QByteArray body;
    body.reserve(size);
    for (const QByteArray &l : lines) {
        body += l;
        body += '\n';
    }
    if (f.write(body) != body.size() || !f.commit()) {
        *error = QStringLiteral("cannot write the spool file %1: %2").arg(QDir::toNativeSeparators(f.fileName()), f.errorString());
        f.cancelWriting();
        return Result::Failed;
    }
    // Counted only after commit() has given the file its final name, so a failed write leaves the
    // map and the totals unchanged.
    m_segments.emplace(seq, Segment{fileName, lines.size(), size});
    m_lines += lines.size();
    m_bytes += size;
    return Result::Written;
}

qint64 Spool::headLines() const
{
    return m_segments.empty() ? 0 : m_segments.begin()->second.lines;
}

std::optional<QByteArrayList> Spool::head(QString *error)
{
    // An empty list means that nothing waits, while std::nullopt means that a segment was lost to
    // an error.
    if (m_segments.empty())
        return QByteArrayList{};
    const Segment &s = m_segments.begin()->second;
    QFile f(m_dir + u'/' + s.name);
    if (!f.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read the spool file %1: %2").arg(QDir::toNativeSeparators(f.fileName()), f.errorString());
        setAsideHead();
        return std::nullopt;
    }
    QByteArray body = f.readAll();
    if (!body.endsWith('\n') || body.count('\n') != s.lines) {
        *error = QStringLiteral("the spool file %1 is not whole; it is set aside").arg(QDir::toNativeSeparators(f.fileName()));
        // This erases the map entry that s refers to, so s must not be used afterwards.
        setAsideHead();
        return std::nullopt;
    }
    // Without its last line end, "a\nb\n" splits into two lines and not into a third, empty one.
    body.chop(1);
    return body.split('\n');
}

// Needs a segment in the map, which head() has checked. The ".bad" ending falls outside the "*.lp"
// filter in open(), so a later run does not count the file.
void Spool::setAsideHead()
{
    const Segment s = m_segments.begin()->second;
    QFile::rename(m_dir + u'/' + s.name, m_dir + u'/' + s.name + QStringLiteral(".bad"));
    m_lines -= s.lines;
    m_bytes -= s.bytes;
    m_segments.erase(m_segments.begin());
}

void Spool::popHead()
{
    if (m_segments.empty())
        return;
    const Segment s = m_segments.begin()->second;
    QFile::remove(m_dir + u'/' + s.name);
    m_lines -= s.lines;
    m_bytes -= s.bytes;
    m_segments.erase(m_segments.begin());
}

} // namespace tilt::historian
