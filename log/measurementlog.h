#pragma once

#include "base/outputengine.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

namespace tilt {

// A log of numbered record lines in a file, written on a thread of its own: the thread that
// appends never waits for the file, so a slow disk (a network home, a USB stick) never holds up
// the one that reads the sensor (the output engine's queue and thread, base/outputengine.h).
// Records reach the file in the order they were appended. The
// file is opened for every batch of records and closed after it, so a file moved away (by log
// rotation, say) is created anew by the next write.
//
// Nothing appended is lost: a record that cannot be written is held, in order, and written
// before the next record by the next write that succeeds, and at the end of the run. While
// writes fail, the writer tries once a second on its own: one open of the file, and only when
// it opens are the held records written, in batches; a new record is held without a try of its
// own. No more than holdLimit() records are held in memory: past it the oldest go, in order,
// to a rescue file in the first of rescueFolders() that takes it (rescuePath()), and so does
// what even the end cannot write. A record that went to the rescue file stays there; the log's
// next records carry on the numbering, so the gap shows. Only whole records are ever in either
// file: the head of a record that a short write left in the log is cut off again before the
// record goes to the rescue file.
//
// All members are called on the owner's thread (the one that created the log). The counts below
// are the writer's latest whenever they are read; progress() tells an owner with an event loop
// that they changed (see setReports()).
class MeasurementLog : public QObject {
    Q_OBJECT
public:
    // `dir` is the log folder, `fileName` the log's name in it.
    MeasurementLog(QString dir, QString fileName, QObject *parent = nullptr);
    // A log not finished or closed yet is closed: what can be written is, the rest rescued.
    ~MeasurementLog() override;

    // Creates the log file empty (or empties it), on the calling thread: for the start of a
    // run, before any record. False when it cannot be created.
    bool create();

    // Records from now on go to `fileName` in `dir`, appended (the file is created when
    // missing); records appended before still go to the file they were meant for. The record
    // numbers go on. For a log that moves to a new file at midnight or on the hour.
    void switchTo(const QString &dir, const QString &fileName);

    // Numbers the record and hands it to the writer; never touches the file. A damaged record
    // (its frame's checksum failed) carries the damage mark. False when the record was not
    // taken because the log was finished or closed; it is counted as dropped then, and its
    // number is not given again, so the gap shows in the file.
    bool append(const QString &xText, const QString &yText, const QString &stampDate,
                const QString &stampTime, bool damaged = false);

    // The most records held in memory while writes fail (about 40 minutes at the line's top
    // rate); past it the oldest go to the rescue file. 0 holds any number.
    static constexpr qsizetype kDefaultHoldLimit = 100'000;
    void setHoldLimit(qsizetype limit);
    qsizetype holdLimit() const { return m_holdLimit; }

    // How the owner learns how the writes went. EveryWrite (the default): progress() after every
    // write. Changes: progress() only when writes start or stop failing or the rescue file
    // changes. This spares a hand-over back to the owner's thread for every record, for an owner
    // that asks for the counts when it needs them rather than watching every write. Set before
    // the first append.
    enum class Reports { EveryWrite, Changes };
    void setReports(Reports reports);

    // Blocks until the writer has tried once more to write every record appended so far.
    // True when none is left waiting.
    bool drain();

    void markKeep() { m_keep = true; }
    bool keep() const { return m_keep; }

    enum class Outcome {
        Archived,       // renamed to its archive name
        Deleted,        // not to be kept, and removed
        LeftInPlace,    // under its name still: close() asked so, or the rename or the delete failed
    };
    struct Result {
        Outcome outcome;
        QString path;          // the archive, or the log
        qsizetype unwritten;   // records that could not be written to the log even at the end
        QString rescuePath;    // the file that took those and the spilled ones; empty when none did
        qint64 spilled = 0;    // records that went to the rescue file during the run
    };

    // The end of the run: the waiting records written (the writer is waited for), then the
    // log archived as "倾角数据记录 <date> <hh>.<mm>.txt" when marked for keeping, deleted
    // otherwise. Records that still cannot be written go to a rescue file when the log is kept;
    // a log that is deleted takes its unwritten records with it, as the operator chose.
    Result finish(const QString &stampDate, const QString &stampTime);
    // The end of a run that leaves the log where it is: the waiting records written, those that
    // cannot be go to a rescue file.
    Result close();
    bool isClosed() const { return m_closed; }

    // The folders a rescue file may go to, the first that takes it wins: the application's
    // configuration folder, the runtime folder, the temporary folder.
    static QStringList rescueFolders();

    qint64 nextRecordNo() const { return m_recordNo; }
    // Numbers records from `recordNo` on, e.g. for a log that goes on from an earlier file.
    void setNextRecordNo(qint64 recordNo) { m_recordNo = recordNo; }
    // Records in the log's file(s), as the writer last reported.
    qint64 writtenRecords() const { return m_engine->counts().written; }
    // Records taken and not yet in the file: on their way, or held after a failed write.
    qint64 waitingRecords() const;
    // Records that went to the rescue file during the run, the hold being full.
    qint64 spilledRecords() const { return m_closed ? m_spilledInRun : m_engine->counts().spilled; }
    // The rescue file that takes the spilled records; empty before the first.
    QString rescuePath() const { return m_engine->counts().spillPath; }
    // Records not taken because the log was closed.
    qint64 droppedRecords() const { return m_dropped; }
    // The last write failed: records are held until a write succeeds.
    bool writeFailing() const { return !m_closed && m_engine->counts().failing; }
    // The counts in the words of every output: taken (appended), written, held, spilled.
    OutputCounts counts() const { return m_engine->counts(); }

    QString workingPath() const { return m_path; }
    QString dir() const { return m_dir; }
    QString fileName() const { return m_fileName; }

    // For tests and benchmarks: every write to a log file first waits this long, as on a slow
    // disk. 0 (the default) writes at once.
    static void setWriteDelayForTesting(int milliseconds);
    // For tests: called on the thread that writes, before every write to a log file; nullptr
    // (the default) calls nothing.
    using WriteHook = void (*)();
    static void setWriteHookForTesting(WriteHook hook);
    // For tests: how long the writer waits before it tries failing writes again on its own
    // (a second by default).
    static void setRetryIntervalForTesting(int milliseconds);

signals:
    // The writer finished a write, or a drain ended: the counts above may have changed.
    void progress();

private:
    struct Pending {
        QString path;     // the file the record belongs to
        QByteArray line;  // GBK, whole
        qsizetype done = 0; // bytes of it already in the file: a write cut it short
    };
    class Writer;
    using Engine = OutputEngine<Pending>;

    Result ended(Engine::Rest rest);

    QString m_dir;
    QString m_fileName;
    QString m_path;
    // 64 bits: a log that runs for years at the sensor's top rate still counts on.
    qint64 m_recordNo = 1;
    bool m_keep = false;
    bool m_closed = false;
    bool m_reportChangesOnly = false;
    qsizetype m_holdLimit = kDefaultHoldLimit;
    qint64 m_dropped = 0;
    qint64 m_spilledInRun = 0; // once closed: what went to the rescue file before the end
    qint64 m_unwritten = 0;    // once closed: what the end could not write to the log
    bool m_rescueAtEnd = false; // once closed: all of those went to the rescue file

    std::unique_ptr<Writer> m_writer;
    std::unique_ptr<Engine> m_engine;
};

} // namespace tilt
