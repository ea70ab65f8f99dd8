#pragma once

#include "log/measurementlog.h"
#include "pipeline/readingpath.h"
#include "record/options.h"

#include <QDateTime>
#include <QString>

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>

namespace tilt::record {

// The logs of a run: one file for the sensor in continuous output, one file per address when
// several sensors are polled, each in the console's record format and named as the console
// names its archives, from the time of its first record. A polled file carries the address in
// its name before ".txt". At each local midnight (or hour) the next record starts the next
// file; its numbering goes on from the last. A day whose midnight the clocks skip begins at
// its first moment, and an hour the clocks repeat is an hour of its own.
class LogFiles : public RecordSink {
public:
    LogFiles(QString dir, Rotate rotate, bool perAddress);

    // Checks that the folder takes files; false with the reason when it does not. No file is
    // made before its first record: a silent address or a run without readings leaves none.
    bool begin(QString *problem);

    // The records of a file wait for it on the log's writer thread: up to
    // MeasurementLog::kDefaultHoldLimit per file in memory (a disk full, a folder gone for a
    // while), the oldest beyond it in a rescue file.

    struct Appended {
        bool taken = false;    // false: dropped, the log was closed
        qint64 recordNo = 0;
        bool newFile = false;  // the record began a file (a rotation or a new address)
    };
    // A damaged record (its frame's checksum failed) carries the log's damage mark.
    Appended append(std::uint8_t address, const QString &xText, const QString &yText, const QString &stampDate,
                    const QString &stampTime, const QDateTime &now, bool damaged);

    // The reading path's line, appended as above.
    qint64 record(const Line &line) override
    {
        return append(line.address, line.xText, line.yText, line.stampDate, line.stampTime, line.time, line.damaged).recordNo;
    }

    qint64 waiting() const;  // taken, not yet in a file
    qint64 dropped() const;
    qint64 spilled() const;  // in rescue files, the hold being full
    // The rescue files that took spilled records so far.
    QStringList rescuePaths() const;
    bool writeFailing() const;
    // Blocks until every record taken has been tried once more. True when none waits.
    bool drain();
    struct Closed {
        qint64 unwritten = 0;  // not written at the end
        qint64 spilled = 0;    // went to a rescue file during the run
        QStringList rescuePaths;
    };
    // The end of the run: the waiting records written; what cannot be goes to rescue files.
    Closed close();
    // Paths of the current files, one per address.
    QStringList paths() const;

    // The name of a file begun at these stamps, for `address` when files are per address.
    static QString fileName(const QString &stampDate, const QString &stampTime, std::optional<std::uint8_t> address);

private:
    struct File {
        std::unique_ptr<MeasurementLog> log;
        // The next file begins here, in milliseconds since the epoch (UTC): comparing with it
        // costs no look at the time zone rules.
        qint64 periodEndMs = kNever;
    };
    static constexpr qint64 kNever = std::numeric_limits<qint64>::max();
    qint64 periodEnd(qint64 nowMs) const;
    // One of the logs' figures, over every file of the run.
    qint64 sum(qint64 (MeasurementLog::*figure)() const) const;
    bool open(File &file, std::uint8_t address, const QString &stampDate, const QString &stampTime,
              const QDateTime &now);

    QString m_dir;
    Rotate m_rotate;
    bool m_perAddress;
    std::map<std::uint8_t, File> m_files;
};

} // namespace tilt::record
