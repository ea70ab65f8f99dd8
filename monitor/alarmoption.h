#pragma once

#include "monitor/alarmmonitor.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace tilt::monitor {

// A rule written for quick use, "[ADDR@]AXIS:WARN:ALARM[:DELAY_S]": AXIS x, y or tilt; the
// warning and alarm levels in degrees (0 leaves that level out); the delay in seconds (5 when
// left out); the hysteresis is 10 % of each level. Without ADDR@ it holds for every address.
struct AlarmOption {
    std::optional<std::uint8_t> address;
    std::vector<Rule> rules;
    QString oddity; // what works but looks like a slip, to be said; empty when none
};

// The most a level may be for the sensors an option holds for (one address, or every one):
// without it, kMaxLevelDeg.
using LevelBound = std::function<double(std::optional<std::uint8_t> address, Quantity quantity)>;

// The rules the option writes, or std::nullopt with `error` set to what is wrong in it.
std::optional<AlarmOption> parseAlarmOption(const QString &text, QString *error, const LevelBound &most = {});

// The rules with the same names in `over` take the place of those in `base`.
std::vector<Rule> mergeRules(std::vector<Rule> base, const std::vector<Rule> &over);

} // namespace tilt::monitor
