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
// a file's end no silence (nothing was expected between files). The events in order; `error`
// when a file could not be read back (the events up to there are kept). `cancel` stops it.
std::vector<monitor::AlarmEvent> applyAlarms(const ReplayRun &run, const monitor::SensorKey &sensor,
                                             const monitor::SensorConfig &config, QString *error = nullptr,
                                             const std::atomic<bool> *cancel = nullptr);

// One line for the window's list: the time, the rule, raised or cleared, the value against its level.
QString eventText(const monitor::AlarmEvent &event);

} // namespace tilt
