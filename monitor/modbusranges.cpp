/*
 * Loads a line's register map from disk and turns the spans of its sensors into the ranges that
 * levels and references are checked against.
 */
#include "monitor/modbusranges.h"

#include <QDir>
#include <QFile>

namespace tilt::monitor {

std::optional<modbus::LineMap> readLineMap(const QString &path, QString *error)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1: %2").arg(QDir::toNativeSeparators(path), f.errorString());
        return std::nullopt;
    }
    // At most 1 MiB (1 << 20 bytes) is handed to the parser.
    const QByteArray text = f.read(1 << 20);
    modbus::ParsedMap parsed = modbus::parseLineMap(std::string_view(text.constData(), std::size_t(text.size())));
    if (!parsed.error.empty()) {
        *error = QStringLiteral("%1: %2").arg(QDir::toNativeSeparators(path), QString::fromStdString(parsed.error));
        return std::nullopt;
    }
    // A member of a local is not moved by itself on return; std::move spares a copy of the map.
    return std::move(parsed.map);
}

SensorRange modbusSensorRange(const modbus::SensorMap &sensor, const QString &mapPath)
{
    SensorRange r;
    r.x = {sensor.xSpan.lo, sensor.xSpan.hi};
    r.y = {sensor.ySpan.lo, sensor.ySpan.hi};
    r.source = QStringLiteral("Modbus sensor %1 reports (%2)").arg(sensor.address).arg(QDir::toNativeSeparators(mapPath));
    return r;
}

// The first sensor with the address decides; with no match the result is a default SensorRange.
SensorRange modbusSensorRange(const modbus::LineMap &map, std::uint8_t address, const QString &mapPath)
{
    for (const modbus::SensorMap &s : map.sensors)
        if (s.address == address)
            return modbusSensorRange(s, mapPath);
    return {};
}

} // namespace tilt::monitor
