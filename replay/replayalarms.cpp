/*
 * Runs a kept run's readings through AlarmMonitor and gathers the events. replaySensor picks the
 * key to judge by; applyAlarms then walks the files in order, feeding one monitor with ticks and
 * readings, and asks referenceAt again as the history moves on. Events arrive through a sink in a
 * local vector, and eventText makes a line of each.
 */
#include "replay/replayalarms.h"

#include <QTimeZone>

namespace tilt {

std::optional<monitor::SensorKey> replaySensor(const ReplayRun &run, const monitor::MonitorSettings &settings)
{
    std::optional<std::uint8_t> address;
    // The first address found stands for the whole run. Where a CSV file has none of its own, its
    // first row is read for it.
    for (int f = 0; f < int(run.files().size()) && !address; ++f) {
        const ReplayFile &file = run.files()[std::size_t(f)];
        if (file.address) {
            address = file.address;
        } else if (file.format == ReplayFormat::Csv && file.records > 0) {
            std::vector<ReplaySample> first;
            if (run.readSamples(f, 0, 1, first) && !first.empty())
                address = first.front().address;
        }
    }
    std::vector<monitor::SensorKey> matching;
    for (const auto &[key, sensor] : settings.sensors)
        if (address && key.address == *address)
            matching.push_back(key);
    // Two keys with the same address leave the choice open and give nullopt; the lone sensor is
    // the fallback only when nothing matched.
    if (matching.size() == 1)
        return matching.front();
    if (matching.empty() && settings.sensors.size() == 1)
        return settings.sensors.begin()->first;
    return std::nullopt;
}

std::optional<monitor::ReferenceAngles> referenceAt(const std::vector<monitor::HistoryEntry> &history, qint64 utcMs)
{
    // The last entry at or before utcMs. With entries at 100 and 200, utcMs 199 takes the first
    // and 200 the second.
    const monitor::HistoryEntry *inForce = nullptr;
    for (const monitor::HistoryEntry &e : history) {
        if (e.time.toMSecsSinceEpoch() > utcMs)
            break;
        inForce = &e;
    }
    if (!inForce) {
        if (history.empty() || qsizetype(history.size()) < monitor::MonitorFile::kHistoryKept)
            return std::nullopt;
        inForce = &history.front();
    }
    // An entry can be a clear: from then on there is no reference, not the one before it.
    return inForce->set ? std::optional(inForce->angles) : std::nullopt;
}

std::vector<monitor::AlarmEvent> applyAlarms(const ReplayRun &run, const monitor::SensorKey &sensor,
                                             const monitor::SensorConfig &config,
                                             const std::vector<monitor::HistoryEntry> &history, QString *error,
                                             const std::atomic<bool> *cancel)
{
    std::vector<monitor::AlarmEvent> events;
    monitor::AlarmMonitor alarms;
    alarms.setEventSink([&events](const monitor::AlarmEvent &e) { events.push_back(e); });
    auto wall = [](qint64 ns, qint32 offsetS) {
        return QDateTime::fromMSecsSinceEpoch(ns / 1'000'000, QTimeZone(offsetS));
    };
    const qint64 silenceNs = qint64(config.silenceS * 1e9);
    bool configured = false;
    // The next change of the reference in the history, by the readings' wall time.
    std::size_t nextChange = 0;
    // nextChange stays at the first entry later than the reading, so the loop below looks the
    // reference up once per change passed, not for each sample.
    auto referenceFor = [&](qint64 utcMs) {
        while (nextChange < history.size() && history[nextChange].time.toMSecsSinceEpoch() <= utcMs)
            ++nextChange;
        return referenceAt(history, utcMs);
    };
    std::vector<ReplaySample> samples;
    for (int f = 0; f < int(run.files().size()); ++f) {
        const ReplayFile &file = run.files()[std::size_t(f)];
        if (file.records == 0)
            continue;
        qint64 prevNs = file.firstNs;
        qint32 offset = 0;
        bool started = false;
        for (qint64 o = 0; o < file.records; o += 65536) {
            if (cancel && cancel->load())
                return events;
            if (!run.readSamples(f, o, std::min(o + 65536, file.records), samples, error))
                return events;
            for (const ReplaySample &s : samples) {
                offset = s.utcOffsetS;
                if (!configured) {
                    // A history that is not empty overrides the config's reference, even when it
                    // says there was none.
                    monitor::SensorConfig first = config;
                    if (!history.empty())
                        first.reference = referenceFor(s.wallMs);
                    alarms.configure(sensor, first, s.ns, wall(s.ns, offset));
                    configured = true;
                } else if (nextChange < history.size() && history[nextChange].time.toMSecsSinceEpoch() <= s.wallMs) {
                    alarms.setReference(sensor, referenceFor(s.wallMs));
                }
                if (!started) {
                    alarms.setExpecting(sensor, true, s.ns, wall(s.ns, offset));
                    started = true;
                }
                // A pause longer than the silence is judged where the silence began to count.
                if (silenceNs > 0 && s.ns - prevNs > silenceNs)
                    alarms.tick(prevNs + silenceNs, wall(prevNs + silenceNs, offset));
                // With a silence of 5 s and readings at 10 s and 60 s, the monitor was already
                // ticked at 15 s; this tick brings it to 60 s before the reading is judged.
                alarms.tick(s.ns, wall(s.ns, offset));
                Reading r = toReading(s);
                // Judged on the time axis, as the ticks are: its time is the axis' own.
                r.time = wall(s.ns, s.utcOffsetS);
                alarms.reading(sensor, r);
                prevNs = s.ns;
            }
        }
        // Expecting ends at the last reading, so the time until the next file's first one is not
        // judged; that file turns it on again.
        alarms.setExpecting(sensor, false, prevNs, wall(prevNs, offset));
    }
    return events;
}

QString eventText(const monitor::AlarmEvent &e)
{
    const QString kind = e.kind == monitor::EventKind::Raised    ? QStringLiteral("出现")
                       : e.kind == monitor::EventKind::Cleared   ? QStringLiteral("解除")
                                                                 : QStringLiteral("确认");
    // The silence rule's value is in seconds and stands alone; other rules show value and
    // threshold in degrees, such as 1.234° / 1.000°.
    const bool silence = e.rule == QLatin1String("silence");
    const QString value = silence ? QStringLiteral("%1 秒").arg(e.value, 0, 'f', 0)
                                  : QStringLiteral("%1° / %2°").arg(e.value, 0, 'f', 3).arg(e.threshold, 0, 'f', 3);
    return QStringLiteral("%1  %2 %3 %4  %5")
        .arg(e.time.toString(QStringLiteral("MM-dd HH:mm:ss")), monitor::stateCaption(e.level), e.rule, kind, value);
}

} // namespace tilt
