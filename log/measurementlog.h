#pragma once

#include <QByteArray>
#include <QString>

#include <deque>

namespace tilt {

// The working log of a run: created empty at start-up, one numbered record line per decoded
// frame, kept under a dated name or deleted at the end. The file is opened and closed for
// every record; no handle lives between two events.
//
// Nothing decoded is lost: a record that cannot be written is kept in memory, in order, and
// written before the next record by the next append that succeeds, and at the end of the run.
class MeasurementLog {
public:
    // `dir` is the log folder (the home directory); `fileName` the working log's name.
    MeasurementLog(QString dir, QString fileName);

    // Creates the working log empty (or empties it). False when it cannot be created.
    bool create();

    // Numbers the record, then writes it and every record still kept before it. False when
    // the write failed; the record is kept then.
    bool append(const QString &xText, const QString &yText, const QString &stampDate,
                const QString &stampTime);

    // Writes the kept records. True when none are left.
    bool flush();

    void markKeep() { m_keep = true; }
    bool keep() const { return m_keep; }

    enum class Outcome {
        Archived,       // renamed to its archive name
        Deleted,        // not to be kept, and removed
        LeftInPlace,    // the rename or the delete failed: the working log stays as it is
    };
    struct Result {
        Outcome outcome;
        QString path;          // the archive, or the working log
        qsizetype unwritten;   // records that could not be written even now
    };

    // The end of the run: the kept records written, then the log archived as
    // "倾角数据记录 <date> <hh>.<mm>.txt" when marked for keeping, deleted otherwise.
    Result finish(const QString &stampDate, const QString &stampTime);

    qint64 nextRecordNo() const { return m_recordNo; }
    qsizetype pendingRecords() const { return qsizetype(m_pending.size()); }
    QString workingPath() const;
    QString dir() const { return m_dir; }

private:
    QString m_dir;
    QString m_fileName;
    // 64 bits: a log that runs for years at the sensor's top rate still counts on.
    qint64 m_recordNo = 1;
    bool m_keep = false;
    // Encoded lines not yet in the file; the first may be the unwritten rest of a line that
    // a failing write cut short.
    std::deque<QByteArray> m_pending;
};

} // namespace tilt
