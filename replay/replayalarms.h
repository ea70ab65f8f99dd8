#pragma once

#include "monitor/alarmmonitor.h"
#include "monitor/monitorsettings.h"
#include "replay/replayrun.h"

#include <QString>

#include <atomic>
#include <optional>
#include <vector>

namespace tilt {

// The sensor of the monitoring settings whose rules and reference a kept run is judged by: the
// one with the run's address (a CSV's, or a recorder's per-address log's), else the only sensor
// the settings name; none when the settings cannot tell (a console log, which keeps no address,
// and several sensors named).
std::optional<monitor::SensorKey> replaySensor(const ReplayRun &run, const monitor::MonitorSettings &settings);

// The alarm rules and the reference applied to the run's readings in record order on its time
// axis, as they would have been judged live: the delays and the silence on the readings' times,
// a file's end no silence (nothing was expected between files). Each reading is judged by the
// reference in force when it was taken, from `history` (oldest first: every set and clear with
// its time); without a history, by the config's. The events in order; `error` when a file could
// not be read back (the events up to there are kept). `cancel` stops it.
std::vector<monitor::AlarmEvent> applyAlarms(const ReplayRun &run, const monitor::SensorKey &sensor,
                                             const monitor::SensorConfig &config,
                                             const std::vector<monitor::HistoryEntry> &history = {},
                                             QString *error = nullptr, const std::atomic<bool> *cancel = nullptr);

// The reference in force at `utcMs` by the history (oldest first). Before its oldest entry there
// was none, unless the history is as long as the file keeps it: then older entries were let go,
// and the oldest one kept is the nearest known.
std::optional<monitor::ReferenceAngles> referenceAt(const std::vector<monitor::HistoryEntry> &history, qint64 utcMs);

// One line for the window's list: the time, the rule, raised or cleared, the value against its level.
QString eventText(const monitor::AlarmEvent &event);

} // namespace tilt
