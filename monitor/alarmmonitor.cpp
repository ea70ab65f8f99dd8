/*
 * Turns each sensor's readings, and the time that passes without them, into raised, cleared and
 * acknowledged events. reading() refreshes the change from the reference, ends a silence, then
 * judges the levels and, when a 10 s bin has ended, the rates; tick() and setExpecting() settle
 * what time alone decides. Their verdicts go through change(), which updates the rule before
 * emitEvent() works out the sensor's standing state and calls the sink. A sensor is created at its
 * first use with the rules the config source gives, so the source has to be set before that.
 */
#include "monitor/alarmmonitor.h"

#include <algorithm>
#include <cmath>

namespace tilt::monitor {

QString SensorKey::text() const
{
    return QStringLiteral("%1 #%2").arg(line).arg(address);
}

// The name is also the identity by which setRules() and configure() match old rules to new ones,
// so a changed spelling here would lose the state of standing rules.
QString Rule::name() const
{
    if (kind == RuleKind::Silence)
        return QStringLiteral("silence");
    const QString q = quantity == Quantity::X ? QStringLiteral("x") : quantity == Quantity::Y ? QStringLiteral("y") : QStringLiteral("tilt");
    if (kind == RuleKind::Rate)
        return q + QStringLiteral(".rate");
    return q + (severity == Severity::Alarm ? QStringLiteral(".alarm") : QStringLiteral(".warning"));
}

State Rule::state() const
{
    if (kind == RuleKind::Silence)
        return State::Silent;
    return severity == Severity::Alarm ? State::Alarm : State::Warning;
}

double SensorRange::maxLevel(Quantity q) const
{
    if (q == Quantity::Tilt)
        return kMaxLevelDeg;
    const Axis &a = q == Quantity::X ? x : y;
    // The widest change is from one end to the other: -90 to 90 allows 180, while ±32.767 spans
    // only 65.534 and so gets kMaxLevelDeg.
    return std::max(kMaxLevelDeg, a.hi - a.lo);
}

QString SensorRange::text() const
{
    const auto axis = [](const Axis &a) {
        // Ten significant digits show 32.767 as written, without the tail of its binary form.
        const auto deg = [](double v) { return QString::number(v, 'g', 10) + u'°'; };
        return a.lo == -a.hi ? u'±' + deg(a.hi) : deg(a.lo) + QStringLiteral(" to ") + deg(a.hi);
    };
    return x == y ? axis(x) : QStringLiteral("X %1, Y %2").arg(axis(x), axis(y));
}

QString stateName(State state)
{
    switch (state) {
    case State::Normal: return QStringLiteral("normal");
    case State::Warning: return QStringLiteral("warning");
    case State::Silent: return QStringLiteral("silent");
    case State::Alarm: return QStringLiteral("alarm");
    }
    return {};
}

QString stateCaption(State state)
{
    switch (state) {
    case State::Normal: return QStringLiteral("正常");
    case State::Warning: return QStringLiteral("预警");
    case State::Silent: return QStringLiteral("无数据");
    case State::Alarm: return QStringLiteral("报警");
    }
    return {};
}

QString eventKindName(EventKind kind)
{
    switch (kind) {
    case EventKind::Raised: return QStringLiteral("raised");
    case EventKind::Cleared: return QStringLiteral("cleared");
    case EventKind::Acknowledged: return QStringLiteral("acknowledged");
    }
    return {};
}

// Finds the sensor or creates it. The reference stays valid while others are added, since a
// std::map does not move its elements.
AlarmMonitor::Sensor &AlarmMonitor::sensor(const SensorKey &key)
{
    auto it = m_sensors.find(key);
    if (it != m_sensors.end())
        return it->second;
    Sensor &s = m_sensors[key];
    // Without a source the default config applies: no level or rate rules, and a silence of 10 s.
    setRules(s, m_source ? m_source(key) : SensorConfig{});
    return s;
}

// Rebuilds the rule states from a config, carrying over what rules of the same name had.
// pendingSinceNs is not carried, so a delay that was running starts again.
void AlarmMonitor::setRules(Sensor &s, const SensorConfig &config)
{
    std::vector<RuleState> rules;
    std::vector<Rule> wanted = config.rules;
    // The silence rule is appended last because reading() and judgeSilence() look for it only at
    // the back of the list.
    if (config.silenceS > 0) {
        Rule silence;
        silence.kind = RuleKind::Silence;
        silence.level = config.silenceS;
        wanted.push_back(silence);
    }
    for (const Rule &rule : wanted) {
        RuleState r;
        r.rule = rule;
        auto old = std::find_if(s.rules.begin(), s.rules.end(), [&](const RuleState &o) { return o.rule.name() == rule.name(); });
        if (old != s.rules.end()) {
            r.active = old->active;
            r.unacknowledged = old->unacknowledged;
            r.lastValue = old->lastValue;
        }
        rules.push_back(r);
    }
    s.config = config;
    // Replaced only now: the loop above still looks up the old states in s.rules.
    s.rules = std::move(rules);
}

void AlarmMonitor::configure(const SensorKey &key, SensorConfig config, qint64 monoNs, const QDateTime &wall)
{
    Sensor &s = sensor(key);
    // Standing rules that the new config drops are copied out first, as setRules() discards them.
    std::vector<RuleState> gone;
    for (const RuleState &r : s.rules) {
        const bool kept = std::any_of(config.rules.begin(), config.rules.end(), [&](const Rule &n) { return n.name() == r.rule.name(); })
            || (r.rule.kind == RuleKind::Silence && config.silenceS > 0);
        if (!kept && r.active)
            gone.push_back(r);
    }
    setRules(s, config);
    for (RuleState &r : gone) {
        r.active = false;
        // Sent after the new rules are in place, so the standing state in the event no longer
        // counts the dropped rule. The value is the last one the rule had, as nothing was measured
        // now.
        emitEvent(key, s, r, EventKind::Cleared, r.lastValue, monoNs, wall);
    }
    // The last angles are turned into a change again, so status() shows it against the new
    // reference without waiting for a reading.
    if (s.hasReading)
        s.change = changeFrom(s.x, s.y, s.config.reference, s.config.resultant);
}

void AlarmMonitor::setReference(const SensorKey &key, const std::optional<ReferenceAngles> &reference)
{
    Sensor &s = sensor(key);
    s.config.reference = reference;
    if (s.hasReading)
        s.change = changeFrom(s.x, s.y, reference, s.config.resultant);
}

// Magnitudes, so that a level of 1 catches a lean of -1.2 as well as one of 1.2.
double AlarmMonitor::valueOf(const Sensor &s, Quantity q) const
{
    switch (q) {
    case Quantity::X: return std::abs(s.change.dx);
    case Quantity::Y: return std::abs(s.change.dy);
    case Quantity::Tilt: return s.change.tilt;
    }
    return 0;
}

void AlarmMonitor::reading(const SensorKey &key, const Reading &reading)
{
    // Left before sensor() is called: a damaged reading neither creates a sensor nor ends its
    // silence.
    if (!reading.checksumOk)
        return;
    Sensor &s = sensor(key);
    const qint64 now = reading.monotonicNs;
    s.hasReading = true;
    s.x = reading.xDegrees();
    s.y = reading.yDegrees();
    s.change = changeFrom(s.x, s.y, s.config.reference, s.config.resultant);
    s.lastSoundNs = now;

    s.recent.push_back({now, s.x, s.y});
    // Only as much history is kept as meanOfLast() can use, 600 s back from this reading.
    const qint64 keepFrom = now - qint64(kMaxReferenceSpanS * 1e9);
    while (!s.recent.empty() && s.recent.front().monoNs < keepFrom)
        s.recent.pop_front();

    // The silence ends with this reading.
    if (!s.rules.empty() && s.rules.back().rule.kind == RuleKind::Silence && s.rules.back().active)
        change(key, s, s.rules.back(), false, 0, now, reading.time);

    judgeLevels(key, s, now, reading.time);

    const bool rates = std::any_of(s.rules.begin(), s.rules.end(), [](const RuleState &r) { return r.rule.kind == RuleKind::Rate; });
    if (rates) {
        if (!s.binOriginNs)
            s.binOriginNs = now;
        // Whole 10 s steps from the first binned reading: with the origin at 3 s, a reading at 27
        // s falls in bin 2. A stretch without readings leaves no bins, so indexes may jump.
        const qint64 index = (now - *s.binOriginNs) / kRateBinNs;
        // The first reading of another bin shows that the last one is finished. It has to be
        // judged before the new bin is pushed, because judgeRates() takes the back of the list as
        // the window's end.
        if (!s.bins.empty() && s.bins.back().index != index)
            judgeRates(key, s, reading.time, now);
        if (s.bins.empty() || s.bins.back().index != index)
            s.bins.push_back({index, 0, 0, 0});
        Bin &bin = s.bins.back();
        bin.sumX += s.x;
        bin.sumY += s.y;
        ++bin.count;
    }
}

void AlarmMonitor::judgeLevels(const SensorKey &key, Sensor &s, qint64 monoNs, const QDateTime &wall)
{
    if (!s.hasReading)
        return;
    for (RuleState &r : s.rules) {
        if (r.rule.kind != RuleKind::Level)
            continue;
        const double value = valueOf(s, r.rule.quantity);
        // The condition that would change the rule's state: reaching the level while it rests,
        // falling below the level less the hysteresis while it stands.
        const bool opposite = r.active ? r.rule.clears(value) : value >= r.rule.level;
        // One reading on the other side of the threshold restarts the delay: it has to be held
        // without a break.
        if (!opposite) {
            r.pendingSinceNs.reset();
            continue;
        }
        if (!r.pendingSinceNs)
            r.pendingSinceNs = monoNs;
        // With a 5 s delay, a level reached at 100 s and held raises at the first reading or tick
        // from 105 s on. A delay of 0 acts on the same reading, as the pending time was set just
        // above.
        if (monoNs - *r.pendingSinceNs >= qint64(r.rule.delayS * 1e9))
            change(key, s, r, !r.active, value, monoNs, wall);
    }
}

// Compares the mean of the bin just finished with that of one a window earlier. The time passed in
// is that of the reading that opened the next bin.
void AlarmMonitor::judgeRates(const SensorKey &key, Sensor &s, const QDateTime &wall, qint64 monoNs)
{
    const Bin &end = s.bins.back();
    auto meanValue = [&](const Bin &b, Quantity q) {
        const double mx = b.sumX / double(b.count);
        const double my = b.sumY / double(b.count);
        // Bins hold raw angles and the reference is applied here, so after a new reference both
        // ends of the window are still measured from the same one.
        const Change c = changeFrom(mx, my, s.config.reference, s.config.resultant);
        return q == Quantity::X ? c.dx : q == Quantity::Y ? c.dy : c.tilt;
    };
    qint64 longest = 0;
    for (RuleState &r : s.rules) {
        if (r.rule.kind != RuleKind::Rate)
            continue;
        // 600 s make 60 bins. At least one, so that the start is never the end bin itself.
        const qint64 windowBins = std::max<qint64>(1, qint64(std::llround(r.rule.windowS * 1e9 / double(kRateBinNs))));
        longest = std::max(longest, windowBins);
        // The start is the mean of the 10 s that began one window before the end's; when no
        // reading fell in those, the latest one before them.
        const Bin *start = nullptr;
        // Searched from the newest back: with the end at bin 75 and 60 bins of window, the first
        // one found at 15 or below is the start.
        for (auto it = s.bins.rbegin(); it != s.bins.rend(); ++it) {
            if (it->index <= end.index - windowBins) {
                start = &*it;
                break;
            }
        }
        // Too little history for this window yet: the rule keeps its state.
        if (!start)
            continue;
        const double value = std::abs(meanValue(end, r.rule.quantity) - meanValue(*start, r.rule.quantity));
        r.lastValue = value;
        if (!r.active && value >= r.rule.level)
            change(key, s, r, true, value, monoNs, wall);
        else if (r.active && r.rule.clears(value))
            change(key, s, r, false, value, monoNs, wall);
    }
    // One bin at or before the longest window's start is kept for it.
    while (s.bins.size() > 1 && s.bins[1].index <= end.index - longest)
        s.bins.pop_front();
}

// Raises the silence, or clears it when nothing is expected any more. The clearing by a new
// reading is done in reading().
void AlarmMonitor::judgeSilence(const SensorKey &key, Sensor &s, qint64 monoNs, const QDateTime &wall)
{
    if (s.rules.empty() || s.rules.back().rule.kind != RuleKind::Silence)
        return;
    RuleState &r = s.rules.back();
    if (!s.expecting) {
        if (r.active)
            change(key, s, r, false, 0, monoNs, wall);
        return;
    }
    // Counted from the later of the two: time before the sensor was expected to send is not
    // silence, even if its last reading is hours old.
    const qint64 from = s.hasReading ? std::max(s.lastSoundNs, s.expectingSinceNs) : s.expectingSinceNs;
    const double silentS = double(monoNs - from) / 1e9;
    if (!r.active && silentS >= r.rule.level)
        change(key, s, r, true, silentS, monoNs, wall);
}

void AlarmMonitor::setExpecting(const SensorKey &key, bool expecting, qint64 monoNs, const QDateTime &wall)
{
    Sensor &s = sensor(key);
    // Only the step from not expecting to expecting starts the clock; repeated calls with true
    // would otherwise put the silence off each time.
    if (expecting && !s.expecting)
        s.expectingSinceNs = monoNs;
    s.expecting = expecting;
    judgeSilence(key, s, monoNs, wall);
}

void AlarmMonitor::tick(qint64 monoNs, const QDateTime &wall)
{
    for (auto &[key, s] : m_sensors) {
        // A condition that stands keeps standing while no reading says otherwise.
        for (RuleState &r : s.rules) {
            if (r.rule.kind == RuleKind::Level && r.pendingSinceNs
                && monoNs - *r.pendingSinceNs >= qint64(r.rule.delayS * 1e9))
                change(key, s, r, !r.active, valueOf(s, r.rule.quantity), monoNs, wall);
        }
        // With a silence level of 10 s and the last reading at 100 s, the first tick from 110 s on
        // raises it.
        judgeSilence(key, s, monoNs, wall);
    }
}

void AlarmMonitor::change(const SensorKey &key, Sensor &s, RuleState &r, bool active, double value, qint64 monoNs,
                          const QDateTime &wall)
{
    r.active = active;
    // The pending time belonged to the condition just met; the next change needs the opposite one
    // to hold for its own full delay.
    r.pendingSinceNs.reset();
    r.lastValue = value;
    // Clearing leaves this set, so an alarm that came and went is still shown until it is
    // acknowledged.
    if (active)
        r.unacknowledged = true;
    emitEvent(key, s, r, active ? EventKind::Raised : EventKind::Cleared, value, monoNs, wall);
}

State AlarmMonitor::liveState(const Sensor &s)
{
    // The maximum follows the order of the enum: a silent sensor outranks a warning, and an alarm
    // outranks both.
    State state = State::Normal;
    for (const RuleState &r : s.rules)
        if (r.active)
            state = std::max(state, r.rule.state());
    return state;
}

// Expects the rule's flags to be updated already, since the standing state is computed from them.
void AlarmMonitor::emitEvent(const SensorKey &key, Sensor &s, const RuleState &r, EventKind kind, double value,
                             qint64 monoNs, const QDateTime &wall)
{
    const State live = liveState(s);
    // Done before the sink is looked at, so status() knows when the state began even with no sink
    // set. A second rule of the same rank leaves the time as it is.
    if (live != s.since) {
        s.since = live;
        s.sinceTime = wall;
    }
    if (!m_sink)
        return;
    AlarmEvent e;
    e.time = wall;
    e.monotonicNs = monoNs;
    e.sensor = key;
    e.rule = r.rule.name();
    e.level = r.rule.state();
    e.kind = kind;
    e.value = value;
    // A level of 1 with the default hysteresis clears against 0.9. Silence has no hysteresis, so
    // its own level is given.
    e.threshold = kind == EventKind::Cleared && r.rule.kind != RuleKind::Silence ? r.rule.clearBelow() : r.rule.level;
    e.stateAfter = live;
    // Called while callers may be looping over this sensor's rules, so the sink must not call
    // configure(), which replaces them.
    m_sink(e);
}

// Changes no standing state: a rule that is still active stays active. An unknown sensor is left
// unknown.
void AlarmMonitor::acknowledge(const SensorKey &key, qint64 monoNs, const QDateTime &wall)
{
    auto it = m_sensors.find(key);
    if (it == m_sensors.end())
        return;
    Sensor &s = it->second;
    for (RuleState &r : s.rules) {
        if (!r.unacknowledged)
            continue;
        r.unacknowledged = false;
        emitEvent(key, s, r, EventKind::Acknowledged, r.lastValue, monoNs, wall);
    }
}

// Reads without creating: an unknown key gives the defaults, a normal state with no reading.
AlarmMonitor::Status AlarmMonitor::status(const SensorKey &key) const
{
    Status st;
    auto it = m_sensors.find(key);
    if (it == m_sensors.end())
        return st;
    const Sensor &s = it->second;
    st.live = liveState(s);
    st.shown = st.live;
    for (const RuleState &r : s.rules) {
        if (r.unacknowledged) {
            st.unacknowledged = true;
            st.shown = std::max(st.shown, r.rule.state());
        }
    }
    // The rule named is the highest standing one, else the highest raised one not acknowledged.
    const RuleState *named = nullptr;
    for (const RuleState &r : s.rules) {
        if (!r.active && !r.unacknowledged)
            continue;
        // Pairs compare their first member first, so a standing warning is named before an alarm
        // that has cleared but is not acknowledged. Among equals the earlier rule stays.
        const auto rank = [](const RuleState &x) { return std::pair(x.active, int(x.rule.state())); };
        if (!named || rank(r) > rank(*named))
            named = &r;
    }
    if (named) {
        st.rule = named->rule.name();
        // A level rule's value is the latest reading's: the one it was raised with is stale once
        // a higher rule has come and gone over it.
        st.value = named->rule.kind == RuleKind::Level && s.hasReading ? valueOf(s, named->rule.quantity) : named->lastValue;
        st.threshold = named->rule.level;
    }
    st.since = s.sinceTime;
    st.hasReading = s.hasReading;
    st.x = s.x;
    st.y = s.y;
    st.change = s.change;
    st.reference = s.config.reference;
    return st;
}

std::vector<SensorKey> AlarmMonitor::sensors() const
{
    std::vector<SensorKey> keys;
    for (const auto &[key, s] : m_sensors)
        keys.push_back(key);
    return keys;
}

// Null for a sensor not seen yet. The pointer is to the monitor's own copy, which configure() and
// setReference() change in place.
const SensorConfig *AlarmMonitor::config(const SensorKey &key) const
{
    auto it = m_sensors.find(key);
    return it == m_sensors.end() ? nullptr : &it->second.config;
}

ReferenceTake AlarmMonitor::meanOfLast(const SensorKey &key, double seconds, qint64 nowNs) const
{
    ReferenceTake take;
    auto it = m_sensors.find(key);
    const qint64 from = nowNs - qint64(std::min(seconds, kMaxReferenceSpanS) * 1e9);
    double sx = 0, sy = 0, sxx = 0, syy = 0;
    if (it != m_sensors.end()) {
        // From the newest back, so it can stop at the first reading too old; this relies on
        // readings having come in time order. Those later than nowNs are skipped, not counted.
        for (auto r = it->second.recent.rbegin(); r != it->second.recent.rend() && r->monoNs >= from; ++r) {
            if (r->monoNs > nowNs)
                continue;
            ++take.count;
            sx += r->x;
            sy += r->y;
            sxx += r->x * r->x;
            syy += r->y * r->y;
        }
    }
    // Too few readings give an error and no angles. The minimum of 5 also keeps n - 1 below from
    // being zero.
    if (take.count < kMinReferenceReadings) {
        take.error = QStringLiteral("最近 %1 秒只有 %2 个完好读数，至少需要 %3 个")
                         .arg(seconds, 0, 'g', 4)
                         .arg(take.count)
                         .arg(kMinReferenceReadings);
        return take;
    }
    const double n = double(take.count);
    const double mx = sx / n;
    const double my = sy / n;
    take.angles = ReferenceAngles{mx, my};
    // The sample deviation from running sums: 1, 2, 3, 4, 5 give (55 - 5 * 9) / 4 = 2.5, a spread
    // of about 1.58. For nearly equal readings rounding can leave a tiny negative, which max()
    // holds at 0 so the root is not NaN.
    take.spreadX = std::sqrt(std::max(0.0, (sxx - n * mx * mx) / (n - 1)));
    take.spreadY = std::sqrt(std::max(0.0, (syy - n * my * my) / (n - 1)));
    return take;
}

} // namespace tilt::monitor
