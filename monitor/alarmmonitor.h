#pragma once

#include "monitor/tiltmath.h"
#include "readings/reading.h"

#include <QDateTime>
#include <QString>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace tilt::monitor {

// A sensor is its line and its address: address 2 on COM1 and address 2 on COM3 are two.
struct SensorKey {
    QString line; // "COM<n>" for a port number, else the device path as given
    std::uint8_t address = 0;
    bool operator==(const SensorKey &o) const { return address == o.address && line == o.line; }
    bool operator<(const SensorKey &o) const { return line != o.line ? line < o.line : address < o.address; }
    // "COM1 #2"
    QString text() const;
};

enum class Quantity { X, Y, Tilt };
enum class Severity { Warning, Alarm };
// Ordered: what a sensor shows is the highest of its standing and unacknowledged rules.
enum class State { Normal, Warning, Silent, Alarm };

enum class RuleKind { Level, Rate, Silence };

// One rule on one quantity of the change from the reference (ΔX, ΔY, the resultant), or the
// silence of the sensor. Levels are magnitudes in degrees.
//   Level: raised when |value| >= level has held for the delay; cleared when |value| < level -
//          hysteresis (the clearing threshold: a value exactly on it keeps the rule standing) has
//          held for the delay.
//   Rate:  the change of the 10-second means from the start of the window to its end; raised
//          when its magnitude reaches `level`, cleared below level - hysteresis. Judged once for
//          every 10 s that ends, so it needs no delay and its window is a whole number of 10 s.
//   Silence: no sound reading for `level` seconds while the sensor is expected to send; cleared
//          by the next sound reading or when nothing is expected any more.
struct Rule {
    RuleKind kind = RuleKind::Level;
    Quantity quantity = Quantity::X;
    Severity severity = Severity::Warning;
    double level = 0;
    double hysteresis = -1; // degrees; negative: 10 % of the level
    double delayS = 5;
    double windowS = 600;

    // "x.warning", "tilt.alarm", "y.rate", "silence": the rule's name in events and files.
    QString name() const;
    double hysteresisDeg() const { return hysteresis >= 0 ? hysteresis : level * 0.1; }
    // The value a standing rule must fall below to clear.
    double clearBelow() const { return level - hysteresisDeg(); }
    // Whether `value` clears the standing rule. Levels and readings are decimal numbers held in
    // binary: a value on the threshold as written (0.9 against 1 less 10 %) is on it, not a
    // rounding below it.
    bool clears(double value) const { return value < clearBelow() - 1e-9; }
    State state() const;
};

// What a rule can hold. Delays, windows and silences longer than a day are a typing slip (and
// beyond what the steady clock's nanoseconds hold once far enough); a level beyond 90° is
// beyond any change of a tilt.
inline constexpr double kMaxDelayS = 86400;
inline constexpr double kMinRateWindowS = 10;
inline constexpr double kMaxRateWindowS = 86400;
inline constexpr double kMaxLevelDeg = 90;
// The angles this sensor's frames carry (millidegrees in 16 bits): a reference beyond them is
// no position the sensor can report.
inline constexpr double kSensorAngleLimitDeg = 32.767;

// What one sensor reports, in degrees on each axis: this sensor's frames by default, a Modbus
// sensor's as its register map gives. A reference outside it is no position the sensor can
// take; a level on an axis (or on its rate) is bounded by the widest change the sensor can
// show, from one end to the other, and never below kMaxLevelDeg, which holds for any sensor. The
// resultant of a tilt never passes 90°.
struct SensorRange {
    struct Axis {
        double lo = -kSensorAngleLimitDeg;
        double hi = kSensorAngleLimitDeg;
        bool operator==(const Axis &) const = default;
    };
    Axis x;
    Axis y;
    QString source = QStringLiteral("a sensor reports"); // "the ±90° <source>"

    bool holds(double xDeg, double yDeg) const { return xDeg >= x.lo && xDeg <= x.hi && yDeg >= y.lo && yDeg <= y.hi; }
    double maxLevel(Quantity q) const;
    // "±32.767°", "-10° to 80°", or "X ±90°, Y ±30°".
    QString text() const;
};
// Every sensor of a program's lines: what the key names, this sensor's range when it is none
// of the program's others.
using SensorRanges = std::function<SensorRange(const SensorKey &)>;

struct SensorConfig {
    std::vector<Rule> rules;
    std::optional<ReferenceAngles> reference;
    Resultant resultant = Resultant::Sine;
    double silenceS = 10; // 0: no silence rule
};

enum class EventKind { Raised, Cleared, Acknowledged };

struct AlarmEvent {
    QDateTime time;
    qint64 monotonicNs = 0;
    SensorKey sensor;
    QString rule;
    State level = State::Normal; // the rule's: Warning, Alarm or Silent
    EventKind kind = EventKind::Raised;
    double value = 0;            // degrees (seconds for silence); the magnitude that decided
    double threshold = 0;        // what it was held against: the level, the clearing threshold
                                 // (level less hysteresis) when cleared
    State stateAfter = State::Normal; // the sensor's standing state once the event is taken
};

QString stateName(State state);       // "normal", "warning", "silent", "alarm"
QString stateCaption(State state);    // 正常, 预警, 无数据, 报警
QString eventKindName(EventKind kind); // "raised", "cleared", "acknowledged"

// The reference a sensor's recent sound readings give: their mean, count and spread (the
// standard deviation of each axis), or why there is none.
struct ReferenceTake {
    std::optional<ReferenceAngles> angles;
    qint64 count = 0;
    double spreadX = 0;
    double spreadY = 0;
    QString error;
};

// The alarm rules over every sensor's readings. Time is the readings' steady clock only
// (`Reading::monotonicNs`, and the `monoNs` passed to tick()): a change of the wall clock raises
// or clears nothing; the wall time only stamps the events. Events go to the sink as they
// happen, in order. Single-threaded: the caller's thread is the one that feeds it.
class AlarmMonitor {
public:
    using ConfigSource = std::function<SensorConfig(const SensorKey &)>;
    using EventSink = std::function<void(const AlarmEvent &)>;

    // The longest span a reference may be taken over.
    static constexpr double kMaxReferenceSpanS = 600;
    static constexpr int kMinReferenceReadings = 5;
    static constexpr qint64 kRateBinNs = 10'000'000'000;

    // Where a sensor seen for the first time gets its rules; without one it has none but silence.
    void setConfigSource(ConfigSource source) { m_source = std::move(source); }
    void setEventSink(EventSink sink) { m_sink = std::move(sink); }

    // Replaces a sensor's rules and reference. Rules kept by name keep their state; a standing
    // rule that is gone is cleared.
    void configure(const SensorKey &key, SensorConfig config, qint64 monoNs, const QDateTime &wall);
    // The rules stand as they are and are judged on the new change at the next reading.
    void setReference(const SensorKey &key, const std::optional<ReferenceAngles> &reference);

    // Every reading; a damaged one (checksum failed) is left out of everything.
    void reading(const SensorKey &key, const Reading &reading);
    // Whether the sensor is expected to send (continuous output, or a polling run).
    void setExpecting(const SensorKey &key, bool expecting, qint64 monoNs, const QDateTime &wall);
    // The delays and the silence are judged here as time passes without readings.
    void tick(qint64 monoNs, const QDateTime &wall);
    // Every raised rule of the sensor that is not acknowledged yet is, each with its event.
    void acknowledge(const SensorKey &key, qint64 monoNs, const QDateTime &wall);

    struct Status {
        State live = State::Normal;  // the rules that stand now
        State shown = State::Normal; // with the raised ones not yet acknowledged
        bool unacknowledged = false;
        bool hasReading = false;
        double x = 0;                // the latest sound reading, as measured
        double y = 0;
        Change change;               // and as the change from the reference
        std::optional<ReferenceAngles> reference;
        // The rule behind the standing state, for a message of it: empty when normal.
        QString rule;
        double value = 0;
        double threshold = 0;
        QDateTime since;             // when the standing state began
    };
    Status status(const SensorKey &key) const;
    std::vector<SensorKey> sensors() const;
    const SensorConfig *config(const SensorKey &key) const;

    // The mean of the sound readings of the last `seconds` before `nowNs`.
    ReferenceTake meanOfLast(const SensorKey &key, double seconds, qint64 nowNs) const;

private:
    struct RuleState {
        Rule rule;
        bool active = false;
        bool unacknowledged = false;
        std::optional<qint64> pendingSinceNs; // the opposite condition has held since then
        double lastValue = 0;
    };
    struct Bin {
        qint64 index = 0;
        double sumX = 0;
        double sumY = 0;
        qint64 count = 0;
    };
    struct Recent {
        qint64 monoNs;
        double x;
        double y;
    };
    struct Sensor {
        SensorConfig config;
        std::vector<RuleState> rules; // the silence rule, when there is one, is the last
        bool hasReading = false;
        double x = 0;
        double y = 0;
        Change change;
        qint64 lastSoundNs = 0;
        bool expecting = false;
        qint64 expectingSinceNs = 0;
        std::optional<qint64> binOriginNs;
        std::deque<Bin> bins;
        std::deque<Recent> recent;
        State since = State::Normal;
        QDateTime sinceTime;
    };

    Sensor &sensor(const SensorKey &key);
    void setRules(Sensor &s, const SensorConfig &config);
    double valueOf(const Sensor &s, Quantity q) const;
    void judgeLevels(const SensorKey &key, Sensor &s, qint64 monoNs, const QDateTime &wall);
    void judgeRates(const SensorKey &key, Sensor &s, const QDateTime &wall, qint64 monoNs);
    void judgeSilence(const SensorKey &key, Sensor &s, qint64 monoNs, const QDateTime &wall);
    void change(const SensorKey &key, Sensor &s, RuleState &r, bool active, double value, qint64 monoNs,
                const QDateTime &wall);
    void emitEvent(const SensorKey &key, Sensor &s, const RuleState &r, EventKind kind, double value, qint64 monoNs,
                   const QDateTime &wall);
    static State liveState(const Sensor &s);

    std::map<SensorKey, Sensor> m_sensors;
    ConfigSource m_source;
    EventSink m_sink;
};

} // namespace tilt::monitor
