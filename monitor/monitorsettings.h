#pragma once

#include "monitor/alarmmonitor.h"

#include <QDateTime>
#include <QString>

#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace tilt::monitor {

// One setting or clearing of a sensor's reference, as the history keeps it.
struct HistoryEntry {
    QDateTime time;
    bool set = true;    // false: cleared
    bool typed = false; // the angles were typed in rather than measured
    ReferenceAngles angles;
    qint64 count = 0;   // the readings the mean was taken over
    double spreadX = 0; // their standard deviation on each axis
    double spreadY = 0;
    QString program;
    QString host;
    QString account;

    // This program, host and account.
    static HistoryEntry here(const QDateTime &time);
};

struct SensorSettings {
    int line = 0;          // the line of the file that heads its section
    QString written;       // the section's line as the file writes it
    std::optional<ReferenceAngles> reference;
    std::vector<Rule> rules;
    std::optional<double> silenceS;
    std::vector<HistoryEntry> history; // oldest first
};

struct MonitorSettings {
    Resultant resultant = Resultant::Sine;
    double silenceS = 10;
    std::map<SensorKey, SensorSettings> sensors;

    // What the alarm rules need for one sensor (none but silence when the file names none).
    SensorConfig configFor(const SensorKey &key) const;
};

// The monitoring settings file, shared by the console and the recorder: plain text that a person
// can read and edit, in sections of `key = value` lines, '#' or ';' starting a comment, on a
// line of its own or after a blank behind a value or a section's header:
//
//   [general]
//   resultant = sine          # or tangent
//   silence = 10              # seconds without a sound reading before "no data"
//
//   [sensor COM1 2]           # the line, then the address
//   reference = 0.120, -1.250 # degrees, x then y
//   x.warning = 1             # levels on |ΔX| in degrees; y., tilt. alike
//   x.alarm = 2
//   x.hysteresis = 10%        # of each level, or degrees
//   x.delay = 5               # seconds
//   tilt.rate = 0.05          # change of the 10-second means over the window
//   tilt.rate.window = 600    # seconds
//   tilt.rate.level = warning # or alarm
//   silence = 10
//   history = 2026-12-24T09:00:00.000+01:00 set x=0.12 y=-1.25 n=50 sx=0.002 sy=0.001 program=tilt-console host=h account=a
//
// Writing changes only the lines it must: comments, order and unknown-to-nobody spacing stay.
// A line that cannot work is reported with its number and left out with what it shapes (a
// rule, a section); the rest of the file holds. A line that is only odd (a warning level above
// the alarm's, a key given twice) is reported and used. A damaged file is never written over.
class MonitorFile {
public:
    static constexpr int kHistoryKept = 20;

    // monitor.ini in the console's configuration folder.
    static QString defaultPath();

    // The one name of a section's line (a device path may name the line COM1 is): sections
    // that name one line alike are one sensor's. Without it the lines are taken as written.
    using LineNamer = std::function<QString(const QString &)>;

    // `ranges` says what each sensor reports, against which its reference and levels are
    // judged; without it every sensor is this sensor's kind.
    explicit MonitorFile(QString path, LineNamer namer = {}, SensorRanges ranges = {})
        : m_path(std::move(path)), m_namer(std::move(namer)), m_ranges(std::move(ranges))
    {
    }
    QString path() const { return m_path; }

    // What is wrong on one line, and what of the file that leaves out.
    struct Problem {
        int line = 0;
        QString text;      // "unknown key \"x.warnig\"; the line is not used"
        bool used = false; // only odd: the line is used as it is
    };
    struct Loaded {
        QString path;
        MonitorSettings settings; // what the file's sound lines say
        QString error;            // the file cannot be read at all: nothing of it holds
        std::vector<Problem> problems; // in the order of their lines
        bool ok() const { return error.isEmpty() && problems.empty(); }
        // Something of the file is not used.
        bool damaged() const;
        // "<path>:<line>: <what>", one for each problem.
        QStringList messages() const;
    };
    Loaded load() const;
    // The same for text that is not in a file (`name` stands for its path in errors).
    static Loaded parseText(const QString &name, const QString &text, const LineNamer &namer = {},
                            const SensorRanges &ranges = {});

    // Reads the file again, sets (or with no angles clears) the sensor's reference, adds the entry
    // to its history and writes the file whole or not at all. The error, or empty.
    QString writeReference(const SensorKey &key, const std::optional<ReferenceAngles> &reference,
                           const HistoryEntry &entry) const;

    // The line a history entry takes in the file, and back.
    static QString historyText(const HistoryEntry &entry);
    static std::optional<HistoryEntry> parseHistory(const QString &text);

private:
    QString m_path;
    LineNamer m_namer;
    SensorRanges m_ranges;
};

// "[sensor LINE ADDR]" for a sensor.
QString sensorSection(const SensorKey &key);

} // namespace tilt::monitor
