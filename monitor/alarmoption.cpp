/*
 * Turns a one-line alarm text into level rules and lays such rules over an existing set. The
 * parser works from left to right, address, axis, levels, delay, because the highest level allowed
 * can depend on the address and the axis. It stops at the first fault with a message that quotes
 * the whole text.
 */
#include "monitor/alarmoption.h"

#include <algorithm>
#include <cmath>

namespace tilt::monitor {

// `error` is written through on each failure, so it must not be null; on success it is left
// untouched.
std::optional<AlarmOption> parseAlarmOption(const QString &text, QString *error, const LevelBound &most)
{
    AlarmOption option;
    QString rest = text.trimmed();
    const qsizetype at = rest.indexOf(u'@');
    if (at >= 0) {
        bool ok = false;
        const uint address = rest.left(at).toUInt(&ok);
        if (!ok || address > 255) {
            *error = QStringLiteral("\"%1\": the address before @ is a number from 0 to 255").arg(text);
            return std::nullopt;
        }
        option.address = std::uint8_t(address);
        rest = rest.mid(at + 1);
    }
    const QStringList parts = rest.split(u':');
    if (parts.size() < 3 || parts.size() > 4) {
        *error = QStringLiteral("\"%1\": write [ADDR@]AXIS:WARN:ALARM[:DELAY_S], e.g. x:1:2:0").arg(text);
        return std::nullopt;
    }
    const QString axis = parts[0].toLower();
    // Anything but x or y becomes Tilt here; the next check turns away what is not really "tilt".
    const Quantity q = axis == QLatin1String("x") ? Quantity::X : axis == QLatin1String("y") ? Quantity::Y : Quantity::Tilt;
    if (axis != QLatin1String("x") && axis != QLatin1String("y") && axis != QLatin1String("tilt")) {
        *error = QStringLiteral("\"%1\": the axis is x, y or tilt").arg(text);
        return std::nullopt;
    }
    auto number = [](const QString &t, double *v, double max) {
        bool ok = false;
        *v = t.toDouble(&ok);
        return ok && std::isfinite(*v) && *v >= 0 && *v <= max;
    };
    double warn = 0, alarm = 0, delay = 5;
    const double maxLevel = most ? most(option.address, q) : kMaxLevelDeg;
    // Two zeros would leave an option without a single rule, so they are refused.
    if (!number(parts[1], &warn, maxLevel) || !number(parts[2], &alarm, maxLevel) || (warn == 0 && alarm == 0)) {
        *error = QStringLiteral("\"%1\": the levels are degrees from 0 to %2, not both 0").arg(text).arg(maxLevel);
        return std::nullopt;
    }
    if (parts.size() == 4 && !number(parts[3], &delay, kMaxDelayS)) {
        *error = QStringLiteral("\"%1\": the delay is seconds from 0 to %2").arg(text).arg(kMaxDelayS);
        return std::nullopt;
    }
    if (warn > 0 && alarm > 0 && warn >= alarm)
        option.oddity = QStringLiteral("\"%1\": the warning level %2° is not below the alarm level %3°: the alarm comes without "
                                       "a warning first")
                            .arg(text)
                            .arg(warn)
                            .arg(alarm);
    // "y:0:3" skips the warning and gives one alarm rule at 3° with the delay of 5 s.
    for (auto [severity, level] : {std::pair(Severity::Warning, warn), std::pair(Severity::Alarm, alarm)}) {
        if (level == 0)
            continue;
        Rule r;
        r.kind = RuleKind::Level;
        r.quantity = q;
        r.severity = severity;
        r.level = level;
        r.delayS = delay;
        option.rules.push_back(r);
    }
    return option;
}

// A replaced rule keeps its place in `base`, a new name goes to the end. When `over` holds a name
// twice, the later rule wins.
std::vector<Rule> mergeRules(std::vector<Rule> base, const std::vector<Rule> &over)
{
    for (const Rule &r : over) {
        auto it = std::find_if(base.begin(), base.end(), [&](const Rule &b) { return b.name() == r.name(); });
        if (it != base.end())
            *it = r;
        else
            base.push_back(r);
    }
    return base;
}

} // namespace tilt::monitor
