#pragma once

#include "modbus/registermap.h"
#include "monitor/alarmmonitor.h"

#include <QString>

#include <optional>

namespace tilt::monitor {

// The map file at `path`, or std::nullopt with `error` set: "cannot read <path>: <why>" or
// "<path>: line 9: <what>".
std::optional<modbus::LineMap> readLineMap(const QString &path, QString *error);

// What a Modbus sensor reports, as the line's map at `mapPath` gives it: its references and
// levels are judged against it ("the ±90° Modbus sensor 3 reports (line.modbus)").
SensorRange modbusSensorRange(const modbus::SensorMap &sensor, const QString &mapPath);

// The range of the map's sensor at `address`, or this sensor's when the map has none there.
SensorRange modbusSensorRange(const modbus::LineMap &map, std::uint8_t address, const QString &mapPath);

} // namespace tilt::monitor
