#pragma once

#include "readings/curvelevels.h"
#include "readings/reading.h"
#include "replay/localedates.h"
#include "replay/replayformat.h"

#include <QString>
#include <QStringList>
#include <QTimeZone>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tilt {

struct Parsed;

// One reading read back from a file.
struct ReplaySample {
    qint64 ordinal = 0;     // in its file, from 0
    int file = 0;           // index into ReplayRun::files()
    qint64 ns = 0;          // its place on the time axis: UTC, ns since the epoch; never goes back in a file
    qint64 wallMs = 0;      // the time shown: a log's spread over its minute, a CSV's as written
    qint32 utcOffsetS = 0;
    qint64 recordNo = 0;
    qint64 lineNo = 0;      // in its file, from 1
    std::int32_t xMicroDeg = 0; // as written: a log's thousandths, a CSV's up to millionths
    std::int32_t yMicroDeg = 0;
    std::optional<std::int32_t> temperatureMilliC;
    std::uint16_t xRaw = 0;
    std::uint16_t yRaw = 0;
    std::uint8_t address = 0;
    bool checksumOk = true;
    // What the file holds: a console log keeps neither the address nor the raw words, a CSV
    // may leave them empty.
    bool addressKnown = true;
    bool rawKnown = true;
    // The file kept the time to the minute only (a log): `hour` and `minute` are as written,
    // `wallMs` is where the reading was placed inside that minute.
    bool minuteOnly = false;
    int hour = 0;
    int minute = 0;
};

// The reading as the outputs take it: the time shown (`wallMs` at the offset it had), and its
// place on the time axis as the steady clock.
Reading toReading(const ReplaySample &sample);

// A kept file's levels: buckets of 64 readings, each level 16 times wider, none let go.
CurveLevels keptFileLevels();

// One file of a run: where its readings are, and its downsampled levels. The file is its own
// store: readings at full resolution are read back from it on demand.
struct ReplayFile {
    QString path;
    ReplayFormat format = ReplayFormat::Log;
    qint64 records = 0;
    qint64 lines = 0;
    qint64 skipped = 0;          // lines that are not records
    qint64 firstSkippedLine = 0; // from 1; 0 when none
    qint64 tailLine = 0;         // a last line without its end that is no whole record; 0: none
    bool utf8 = false;           // a log converted to UTF-8: its dates are read so
    qint64 localTimes = 0;       // a CSV's times without an offset, read as the zone's local time
    // Consecutive readings further apart than this are not joined by a line: for a log, a few
    // steps of its line's rate (a minute missing from a log is an outage).
    qint64 gapNs = 90'000'000'000;
    qint32 csvOffsetS = 0;       // the offset a CSV's times carry: the first, and
    int csvOffsets = 0;          // ... how many different ones (0, 1, or 2 for more)
    qint64 backwards = 0;        // a CSV's times earlier than the row before
    qint64 firstBackwardsLine = 0;
    qint64 forwards = 0;         // ... and later than it
    // A CSV whose times only go back (written newest first) is read from its end.
    bool reversed = false;
    qint64 indexedBytes = 0;     // whole lines read so far
    qint64 undated = 0;          // a log's records whose date no reading of the file's dates took
    qint64 firstUndatedLine = 0;
    qint64 firstNs = 0;
    qint64 lastNs = 0;
    DateReading dates;           // a log's: the locale its dates were read by
    struct DatesRead {           // ... and what they were read from
        std::size_t texts = 0;
        QString nameDate;
        QDate fileDate;
    };
    DatesRead datesRead;
    std::optional<std::uint8_t> address; // a recorder's per-address log carries it in its name
    QString problem;             // set when the file cannot be read back any more
    // The first bytes indexed, which tell the file again once its writer renamed it, and tell
    // a new file at its path from it.
    QByteArray head;
    bool replaced = false;       // another file took its path: it is not read back any more

    struct Checkpoint {
        qint64 offset = 0;
        qint64 lineNo = 0;
        qint64 prevNs = 0; // a CSV's time before it, so that times read back never go back
    };
    std::vector<Checkpoint> checkpoints; // every kCheckpointEvery readings

    // A log's minutes: a new one wherever a record's date, hour or minute differs from the one
    // before. Each is its date (an index into `dateTexts`), its hour and minute as written, and
    // its first reading; its count is up to the next one's first.
    struct MinuteKey {
        qint64 first = 0;
        std::uint16_t date = 0;
        std::uint8_t hour = 0;
        std::uint8_t minute = 0;
    };
    qint64 minutes = 0;         // how many
    MinuteKey lastMinute;       // the last one, which the next record may go on
    // The minutes themselves while they are few beside the readings (a line a few times a
    // second or faster); else they are read again from the file whenever they are placed.
    std::vector<MinuteKey> minuteKeys;
    bool minutesInFile = false;
    // A minute as placed on the time axis: its readings spread evenly over [startNs, startNs +
    // coveredNs); `datedMs` is its start as dated (UTC), from which the next one is dated.
    struct PlacedMinute {
        qint64 first = 0;
        qint64 count = 0;
        qint64 datedMs = 0;
        qint64 startNs = 0;
        qint64 coveredNs = 0;
        qint32 utcOffsetS = 0;
    };
    // The minutes that a checkpoint falls in, in order: read-back places the minutes after one
    // again from the records, as they were placed at the load.
    std::vector<PlacedMinute> placed;
    qint64 perMinute = 0;        // the line's rate: readings in a whole minute
    qint64 writtenNs = 0;        // when the file was last written, as it was placed
    // Where placing the minutes ended, so that a file that grew goes on from its last minute:
    // the dating after it (the whole minutes before it by their count), the spreading before it.
    struct MinuteDating {
        std::map<qint64, qint64> full;
        qint64 fullMinutes = 0;
        qint64 most = 0;
        qint64 leading = 0;      // minutes before the first dated one
        qint64 firstUndated = -1;
        bool dated = false;
        PlacedMinute first;      // the file's first minute, dated
        PlacedMinute last;       // the last one, dated and counted
        bool lastBefore = false; // ... a minute after the one before it
    };
    struct MinuteSpreading {
        PlacedMinute prev;       // spread
        PlacedMinute last;       // dated and counted
        bool hasPrev = false;
        std::size_t placed = 0;
        qint64 checkpoint = 0;   // the next checkpoint's reading
        std::size_t firstOf = 0; // the next bucket whose first reading is to be timed
        std::size_t lastOf = 0;  // ... and whose last
    };
    MinuteDating dating;
    MinuteSpreading spreading;
    bool placedWhole = false;    // the minutes were placed, and these say where it ended
    // The dates as written (GBK), each once in the order met; past the most a log can have,
    // every further one is taken as the last (the file is refused for its dates).
    std::vector<std::string> dateTexts;
    std::map<std::string, std::uint16_t, std::less<>> dateIndex;

    // Level 0: ReplayRun::kBucketSize readings a bucket, bucket i holding readings from
    // i · kBucketSize on; each further level kLevelFactor times wider.
    CurveLevels levels = keptFileLevels();

    // A CSV's last time read, to keep times from going back.
    qint64 csvLastNs = 0;
};

// The readings of kept files, viewed as one run: files in time order, each indexed once
// (memory grows with the number of readings, about 2 bytes a reading through the levels and the
// checkpoints, whatever the minutes of a log), readings read back from the files for close views.
// Plain logic without widgets.
class ReplayRun {
public:
    static constexpr qint64 kBucketSize = 64;
    static constexpr qint64 kLevelFactor = 16;
    // A checkpoint every so many readings: where its line begins and, for a log, the minute it
    // falls in, placed.
    static constexpr qint64 kCheckpointEvery = 512;
    // A line longer than this is no record: it is skipped unread.
    static constexpr qint64 kMaxLine = 4096;
    // Consecutive readings further apart than this are not joined by a line.
    static constexpr qint64 kGapNs = 90'000'000'000;
    // More distinct dates than this (eleven years of days) in one log: not a log.
    static constexpr qsizetype kMaxDates = 4000;
    // A log's minutes are held while they are at most this many, and one for every so many
    // readings beyond (16 bytes each: a quarter of a byte a reading at most).
    static constexpr qint64 kMinutesHeld = 4096;
    static constexpr qint64 kReadingsPerMinuteHeld = 64;

    struct Options {
        QString localeName; // reads every log's dates by this locale; empty: the usual order
        QTimeZone zone = QTimeZone::systemTimeZone(); // the logs' local time
    };

    // Bytes read so far and in all; false stops the load (cancelled).
    using Progress = std::function<bool(qint64 done, qint64 total)>;

    // Reads and indexes the files. False with `error` ("<file name>: why") when one of them
    // cannot be read or is no record file; `cancelled` is then set when the progress stopped it.
    bool load(const QStringList &paths, const Options &options, const Progress &progress = {},
              QString *error = nullptr, bool *cancelled = nullptr);

    // Whether `path` can be read and is a record file, from its first bytes; false with
    // `error` ("<file name>: why").
    static bool probe(const QString &path, ReplayFormat *format, QString *error);

    const std::vector<ReplayFile> &files() const { return m_files; }
    bool isEmpty() const { return records() == 0; }
    qint64 records() const;
    qint64 firstNs() const;
    qint64 lastNs() const;
    // The one zone a picture of the run shows its times in: the offset every CSV row of the
    // run carries, when they all carry the same; else the logs' local time (the options' zone).
    QTimeZone zone() const;

    // One line for each file that skipped lines, read its dates in a doubtful way, or went wrong.
    QStringList notes() const;

    // Readings [from, to) of a file, read back from it; false with `error` when the file cannot
    // be read as it was indexed (vanished, changed).
    bool readSamples(int file, qint64 from, qint64 to, std::vector<ReplaySample> &out, QString *error = nullptr) const;

    // The first reading of a file at or after `ns` (records when none).
    qint64 ordinalAt(int file, qint64 ns) const;

    // One pixel column of a plot over [t0, t1); `joined` is false where a gap between files or
    // in a file lies between it and the column before.
    using Column = CurveColumn;
    // The work is bounded by the columns: close views read the file back (at most a few
    // thousand readings, cached), wide ones take the finest level with few enough buckets.
    std::vector<Column> columns(qint64 t0, qint64 t1, int count) const;

    // The statistics of the readings in [t0, t1], exact.
    struct Extreme {
        double value = 0;
        ReplaySample at;
    };
    struct Stats {
        qint64 readings = 0;
        qint64 damaged = 0;
        qint64 sound = 0;
        double xMean = 0, yMean = 0, xSpread = 0, ySpread = 0; // millidegrees; sample deviation
        Extreme xMin, xMax, yMin, yMax;
    };
    Stats summarize(qint64 t0, qint64 t1) const;

    // The readings in [t0, t1] as CSV (the format of csvwriter.h), written whole or not at all.
    bool writeCsv(const QString &path, qint64 t0, qint64 t1, QString *error, const Progress &progress = {}) const;

    // Following: reads what was appended to the last file since; when it has not grown and the
    // writer went on to its next file (a recorder's rotation: a newer file of the same name
    // pattern in the same folder), goes on with that one. True when readings were added.
    bool follow(QString *error = nullptr);

private:
    bool loadFile(ReplayFile &file, const Progress &progress, qint64 base, qint64 total, QString *error,
                  bool *cancelled);
    bool scan(ReplayFile &file, const Progress &progress, qint64 base, qint64 total, QString *error,
              bool *cancelled);
    // Places the file's readings in time once it is read (a log's minutes spread, the levels
    // timed) and takes the file's span from them. `grown`: the file was placed before and has
    // grown since; its minutes go on from the last.
    void placeInTime(ReplayFile &file, bool grown = false);
    void newMinute(ReplayFile &file, const LogLine &log, qint64 ordinal);
    void placeMinutes(ReplayFile &file, bool grown);
    bool dateMinutes(ReplayFile &file, bool &goOn) const;
    void spreadMinutes(ReplayFile &file, bool goOn);
    // Each minute of a log in record order from the one beginning at reading `from`, with its
    // count: from the keys held, or read again from the file. False (with `error`) when the file
    // no longer reads as it was indexed.
    using MinuteTaker = std::function<void(const ReplayFile::MinuteKey &key, qint64 count)>;
    bool forEachMinute(const ReplayFile &file, qint64 from, const MinuteTaker &take, QString *error) const;
    // The kept placed minute that reading `ordinal` falls in; null when none.
    static const ReplayFile::PlacedMinute *placedAt(const ReplayFile &file, qint64 ordinal);
    void rebuildLevels(ReplayFile &file);
    // Each record of a file in its rows' order from the checkpoint before `from` on, handed to
    // `take` until it asks no more or the records indexed are passed. False (with `error`)
    // when the file no longer reads as it was indexed.
    using RecordTaker = std::function<bool(qint64 ordinal, qint64 lineNo, const Parsed &p)>;
    bool walkRecords(const ReplayFile &file, qint64 from, const RecordTaker &take, QString *error) const;
    qint64 lineOf(const ReplayFile &file, qint64 ordinal) const;
    QString nextRotated(const ReplayFile &file) const;
    QString movedTo(const ReplayFile &file) const;
    const std::vector<ReplaySample> *cached(int file, qint64 from, qint64 to) const;
    bool readBack(const ReplayFile &file, int fileIndex, qint64 from, qint64 to, std::vector<ReplaySample> &out,
                  QString *error) const;
    bool readLogBack(const ReplayFile &file, int fileIndex, qint64 from, qint64 to, std::vector<ReplaySample> &out,
                     QString *error) const;
    void reverse(ReplayFile &file) const;

    Options m_options;
    std::vector<ReplayFile> m_files;

    // The readings last read back for a close view.
    mutable int m_cacheFile = -1;
    mutable qint64 m_cacheFrom = 0;
    mutable std::vector<ReplaySample> m_cache;
};

} // namespace tilt
