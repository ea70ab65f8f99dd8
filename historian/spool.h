#pragma once

#include <QByteArray>
#include <QByteArrayList>
#include <QLockFile>
#include <QString>

#include <map>
#include <memory>
#include <optional>

namespace tilt::historian {

// Lines waiting on disk, in order, as a folder of segment files: "<sequence>-<lines>.lp", one
// line each with its line end, the oldest the lowest sequence. A segment is written whole under
// a temporary name and then renamed, so that a segment seen is a segment complete; it is
// removed once its lines are sent. The folder is held with a lock file while open, so that two
// recorders never share one, and it outlives the run: the next run finds it and sends it first.
class Spool {
public:
    Spool() = default;
    ~Spool();
    Spool(const Spool &) = delete;
    Spool &operator=(const Spool &) = delete;

    // Makes the folder, takes its lock and finds the segments left in it. `maxBytes` bounds the
    // segments' total size.
    bool open(const QString &dir, qint64 maxBytes, QString *error);
    void close();
    bool isOpen() const { return m_lock != nullptr; }
    QString dir() const { return m_dir; }

    bool isEmpty() const { return m_segments.empty(); }
    qint64 lines() const { return m_lines; }
    qint64 bytes() const { return m_bytes; }
    qint64 maxBytes() const { return m_maxBytes; }
    qsizetype segments() const { return qsizetype(m_segments.size()); }

    enum class Result { Written, Full, Failed };
    // One segment after the newest (append) or before the oldest (prepend: lines that are older
    // than every segment, taken out of order to be sent and not sent).
    Result append(const QByteArrayList &lines, QString *error) { return write(lines, false, error); }
    Result prepend(const QByteArrayList &lines, QString *error) { return write(lines, true, error); }

    // The oldest segment's lines; std::nullopt with `error` when it cannot be read, after which
    // it is set aside as "<name>.bad" and no longer counted.
    std::optional<QByteArrayList> head(QString *error);
    qint64 headLines() const;
    void popHead();

private:
    Result write(const QByteArrayList &lines, bool front, QString *error);
    void setAsideHead();

    struct Segment {
        QString name;
        qint64 lines = 0;
        qint64 bytes = 0;
    };
    QString m_dir;
    std::unique_ptr<QLockFile> m_lock;
    std::map<qint64, Segment> m_segments; // by sequence
    qint64 m_lines = 0;
    qint64 m_bytes = 0;
    qint64 m_maxBytes = 0;
};

} // namespace tilt::historian
