/*
 * Reads the monitor's settings from an INI-like text and rewrites that text when a sensor's
 * reference changes. parseLine sorts each line by kind, Parser gathers the keys of a section and
 * builds its rules when the section ends, as levels, hysteresis and delay may come in any order.
 * Faults are collected with their line numbers instead of ending the parse. Those not marked as
 * used make the file damaged, and writeReference refuses to touch a damaged file. It reads the
 * file again before it writes, so edits made by hand since the last load are kept.
 */
#include "monitor/monitorsettings.h"

#include "readings/reading.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <QSysInfo>
#include <QUrl>

#include <algorithm>
#include <cmath>
#include <set>

namespace tilt::monitor {

namespace {

// `section` is filled for a Section line only, `key` and `value` for a Key line only.
struct Line {
    enum Kind { Blank, Comment, Section, Key, Bad } kind = Blank;
    QString section; // Section: the text inside the brackets
    QString key;
    QString value;
};

// Where a comment after a value begins: a '#' or ';' after a blank (a value never holds one
// so: the history's words are percent-encoded). -1 when the line has none.
qsizetype commentStart(const QString &raw)
{
    // Starts at 1 because a mark needs a blank before it. In "x.warning = 1 # deg" the result is
    // 14, while "a#b" has no comment.
    for (qsizetype i = 1; i < raw.size(); ++i)
        if ((raw[i] == u'#' || raw[i] == u';') && raw[i - 1].isSpace())
            return i;
    return -1;
}

// The comment after a value with the blanks that set it off, as written: "   # in degrees".
QString trailingComment(const QString &raw)
{
    qsizetype at = commentStart(raw);
    // An indented line that is all comment has no value before the mark, so it gives nothing.
    if (at < 0 || raw.left(at).trimmed().isEmpty())
        return {};
    while (at > 0 && raw[at - 1].isSpace())
        --at;
    return raw.mid(at);
}

// The order of the tests matters: whole-line comments go first, then a trailing comment is cut,
// and only then are brackets and "=" looked for. "X.Warning = 1.5 ; deg" gives the key "x.warning"
// and the value "1.5". Keys are lowered, values keep their case.
Line parseLine(const QString &raw)
{
    Line l;
    QString t = raw.trimmed();
    if (t.isEmpty())
        return l;
    if (t.startsWith(u'#') || t.startsWith(u';')) {
        l.kind = Line::Comment;
        return l;
    }
    // Cut before the bracket test, or "[general] # main" would not end with "]" and count as bad.
    if (const qsizetype c = commentStart(t); c >= 0)
        t = t.left(c).trimmed();
    if (t.startsWith(u'[')) {
        if (!t.endsWith(u']')) {
            l.kind = Line::Bad;
            return l;
        }
        l.kind = Line::Section;
        // Runs of blanks become one, so "[ sensor  COM1   2 ]" reads as "sensor COM1 2".
        l.section = t.mid(1, t.size() - 2).simplified();
        return l;
    }
    const qsizetype eq = t.indexOf(u'=');
    // Covers both a line without "=" (-1) and one without a key (0). An empty value passes here
    // and is left to the key's own check.
    if (eq <= 0) {
        l.kind = Line::Bad;
        return l;
    }
    l.kind = Line::Key;
    l.key = t.left(eq).trimmed().toLower();
    l.value = t.mid(eq + 1).trimmed();
    return l;
}

// "sensor COM1 2" -> the key; the line may hold spaces, the address is the last word.
std::optional<SensorKey> sectionSensor(const QString &section)
{
    if (!section.startsWith(QLatin1String("sensor ")))
        return std::nullopt;
    const QString rest = section.mid(7).trimmed();
    // Searching from the end lets the line hold blanks: "Line A 2" splits into "Line A" and 2. A
    // section without an address, "sensor COM1", finds no blank and is refused.
    const qsizetype space = rest.lastIndexOf(u' ');
    if (space <= 0)
        return std::nullopt;
    bool ok = false;
    const uint address = rest.mid(space + 1).toUInt(&ok);
    if (!ok || address > 255)
        return std::nullopt;
    return SensorKey{rest.left(space).trimmed(), std::uint8_t(address)};
}

std::optional<double> number(const QString &text)
{
    bool ok = false;
    const double v = text.toDouble(&ok);
    if (!ok || !std::isfinite(v))
        return std::nullopt;
    return v;
}

QString formatAngle(double v)
{
    return QString::number(v, 'f', 4);
}

// An angle in a message: four decimals, or six where a Modbus sensor's finer steps need them.
QString saidAngle(double v)
{
    const QString four = formatAngle(v);
    // 0.125 reads back exactly from "0.1250"; 1.234567 would become "1.2346", about 0.00003 off,
    // so it is shown with six decimals.
    return std::abs(four.toDouble() - v) < 1e-9 ? four : QString::number(v, 'f', 6);
}

QString formatNumber(double v)
{
    // Six significant digits without trailing zeros, for messages: 2.0 reads "2".
    return QString::number(v, 'g', 6);
}

// Blanks, "=", "#" and ";" are all escaped, so a name with any of them stays one word of a history
// line and never starts a comment: "My Host" becomes "My%20Host". The result is plain ASCII, which
// Latin-1 holds without loss.
QString encode(const QString &v)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(v));
}

QString decode(const QString &v)
{
    return QUrl::fromPercentEncoding(v.toLatin1());
}

const QString kLineUnused = QStringLiteral("the line is not used");

// One key's value read, with the line it came from.
template <typename T>
struct Keyed {
    std::optional<T> value;
    int line = 0;
};

// The rules of one quantity (x, y or tilt), gathered while its section is read. A line that
// cannot work leaves out the rules it shapes: `bad` names them.
struct QuantityKeys {
    Keyed<double> warning, alarm, rate;
    // At most one of the two is set: a valid line of either form empties the other.
    Keyed<double> hysteresisDeg, hysteresisPercent;
    Keyed<double> delayS, windowS;
    Severity rateSeverity = Severity::Warning;
    bool badWarning = false, badAlarm = false, badRate = false;
};

struct SectionRules {
    SensorKey key;
    int headerLine = 0;
    // Indexed like kQuantityNames: 0 for x, 1 for y, 2 for tilt.
    QuantityKeys q[3];
    std::map<QString, int> keyLines; // the first line of every key, for one given twice
};

// The index is also cast to Quantity, so the order here has to match that enum.
const char *const kQuantityNames[3] = {"x", "y", "tilt"};

// The sensor a section's header names, its line by its one name.
std::optional<SensorKey> namedSensor(const QString &section, const MonitorFile::LineNamer &namer)
{
    auto key = sectionSensor(section);
    // An empty namer leaves the line as written. With one, two spellings of the same line give the
    // same key and so count as one sensor.
    if (key && namer)
        key->line = namer(key->line);
    return key;
}

// Goes through the lines once. m_section is set while a usable sensor section is open, and
// endSection() turns it into an entry of m_out. The lines, the namer and the ranges are held by
// reference and must outlive the parser; run() moves the result out, so it is called once per
// object.
class Parser {
public:
    Parser(const QString &path, const QStringList &lines, const MonitorFile::LineNamer &namer, const SensorRanges &ranges)
        : m_path(path), m_lines(lines), m_namer(namer), m_ranges(ranges)
    {
    }

    MonitorFile::Loaded run()
    {
        m_out.path = m_path;
        // Decides what a key line means. Skipped drops the keys of a refused section in silence,
        // as its header has been reported already.
        enum { None, General, Sensor, Skipped } where = None;
        for (int i = 0; i < m_lines.size(); ++i) {
            const Line l = parseLine(m_lines[i]);
            const int lineNo = i + 1;
            if (l.kind == Line::Blank || l.kind == Line::Comment)
                continue;
            if (l.kind == Line::Bad) {
                problem(lineNo, QStringLiteral("neither [section], key = value, nor a comment; ") + kLineUnused);
                continue;
            }
            if (l.kind == Line::Section) {
                // Every header closes the section before it, also [general] and an unknown one;
                // the last section is closed after the loop.
                endSection();
                if (l.section == QLatin1String("general")) {
                    where = General;
                    continue;
                }
                const auto key = namedSensor(l.section, m_namer);
                if (!key) {
                    problem(lineNo, QStringLiteral("unknown section [%1] (sections: [general], [sensor LINE ADDRESS]); "
                                                   "its lines are not used")
                                        .arg(l.section));
                    where = Skipped;
                    continue;
                }
                // Looked up by the key after naming, so a second spelling of a known line is
                // caught too. The first section holds, and the message adds the common name when
                // the header is written differently from it.
                if (const auto it = m_headers.find(*key); it != m_headers.end()) {
                    const QString same = sensorSection(*key) == u'[' + l.section + u']'
                        ? QString()
                        : QStringLiteral(", which names the line %1").arg(key->line);
                    problem(lineNo, QStringLiteral("[%1] a second time%2 (first on line %3); this section is not used")
                                        .arg(l.section, same)
                                        .arg(it->second));
                    where = Skipped;
                    continue;
                }
                m_headers[*key] = lineNo;
                where = Sensor;
                m_section = SectionRules{};
                m_section->key = *key;
                m_section->headerLine = lineNo;
                // The previous value may have been moved into the settings, so each section starts
                // from a fresh one.
                m_sensor = SensorSettings{};
                m_sensor.line = lineNo;
                // The line as the file spells it, before the namer changed it. The dereference
                // holds because namedSensor has just accepted the same text.
                m_sensor.written = sectionSensor(l.section)->line;
                // Fetched at the header, since the reference and the levels below are checked
                // against it as they are read. Without a source of ranges a default SensorRange
                // applies.
                m_range = m_ranges ? m_ranges(*key) : SensorRange{};
                m_sectionBad = false;
                continue;
            }
            switch (where) {
            case None:
                problem(lineNo, QStringLiteral("\"%1\" before any [section]; ").arg(l.key) + kLineUnused);
                break;
            case General:
                generalKey(lineNo, l.key, l.value);
                break;
            case Sensor:
                if (twice(lineNo, l.key))
                    break;
                sensorKey(lineNo, l.key, l.value);
                break;
            case Skipped:
                break;
            }
        }
        endSection();
        // Done after the loop because [general] may stand below the sensors' sections. Level and
        // rate rules of x and y stay.
        if (m_resultantBad) {
            for (auto &entry : m_out.settings.sensors) {
                std::vector<Rule> &rules = entry.second.rules;
                rules.erase(std::remove_if(rules.begin(), rules.end(), [](const Rule &r) { return r.quantity == Quantity::Tilt; }),
                            rules.end());
            }
        }
        // endSection() reports on key lines that were passed long before, so problems arrive out
        // of order. The stable sort keeps those of one line in the order they were found.
        std::stable_sort(m_out.problems.begin(), m_out.problems.end(),
                         [](const MonitorFile::Problem &a, const MonitorFile::Problem &b) { return a.line < b.line; });
        return std::move(m_out);
    }

private:
    // `used` true marks a remark about a line that still takes effect; damaged() passes over it.
    // With false the file counts as damaged.
    void problem(int line, const QString &text, bool used = false)
    {
        m_out.problems.push_back({line, text, used});
    }

    // A key given twice in one section: said, and the later one holds.
    bool twice(int lineNo, const QString &key)
    {
        // A section holds several history lines by design, so they are no repetition.
        if (key == QLatin1String("history"))
            return false;
        // emplace keeps the line stored first, so a third occurrence also refers to the first one.
        const auto [it, first] = m_section->keyLines.emplace(key, lineNo);
        if (!first)
            problem(lineNo, QStringLiteral("%1 a second time in [%2] (first on line %3); this one holds")
                                .arg(key, sensorSection(m_section->key).mid(1).chopped(1))
                                .arg(it->second),
                    true);
        return false;
    }

    void generalKey(int lineNo, const QString &key, const QString &value)
    {
        if (key == QLatin1String("resultant")) {
            if (value == QLatin1String("sine"))
                m_out.settings.resultant = Resultant::Sine;
            else if (value == QLatin1String("tangent"))
                m_out.settings.resultant = Resultant::Tangent;
            else {
                // Either choice could be the wrong one for the sensor: its tilt rules wait for
                // the file to say.
                problem(lineNo, QStringLiteral("resultant: sine or tangent; the tilt rules of every sensor are not used"));
                m_resultantBad = true;
            }
            return;
        }
        if (key == QLatin1String("silence")) {
            if (const auto v = seconds(value, 0, kMaxDelayS)) {
                m_out.settings.silenceS = *v;
                return;
            }
            // The value named is the one in force: the default, or that of an earlier valid line.
            problem(lineNo, QStringLiteral("silence: seconds, from 0 to %1; %2 s is used")
                                .arg(formatNumber(kMaxDelayS), formatNumber(m_out.settings.silenceS)));
            return;
        }
        problem(lineNo, QStringLiteral("unknown key \"%1\" in [general]; ").arg(key) + kLineUnused);
    }

    // Both limits are allowed values.
    static std::optional<double> seconds(const QString &value, double min, double max)
    {
        const auto v = number(value);
        if (!v || *v < min || *v > max)
            return std::nullopt;
        return v;
    }

    void sensorKey(int lineNo, const QString &key, const QString &value)
    {
        SensorSettings &s = m_sensor;
        if (key == QLatin1String("reference")) {
            const QStringList parts = value.split(u',');
            // Exactly two parts are needed. Angles written with decimal commas, "0,120, -1,250",
            // split into four and are refused rather than misread.
            const auto x = parts.size() == 2 ? number(parts[0].trimmed()) : std::nullopt;
            const auto y = parts.size() == 2 ? number(parts[1].trimmed()) : std::nullopt;
            if (!x || !y) {
                // A faulty reference costs the sensor its whole section, rules and history
                // included, not just this line.
                sectionUnused(lineNo, QStringLiteral("reference: two angles in degrees, x then y (\"0.120, -1.250\")"));
                return;
            }
            if (!m_range.holds(*x, *y)) {
                sectionUnused(lineNo, QStringLiteral("reference: %1, %2 is beyond the %3 %4")
                                          .arg(saidAngle(*x), saidAngle(*y), m_range.text(), m_range.source));
                return;
            }
            s.reference = ReferenceAngles{*x, *y};
            return;
        }
        if (key == QLatin1String("history")) {
            if (const auto entry = MonitorFile::parseHistory(value))
                s.history.push_back(*entry);
            else
                problem(lineNo, QStringLiteral("history: not an entry this program wrote; ") + kLineUnused);
            return;
        }
        if (key == QLatin1String("silence")) {
            if (const auto v = seconds(value, 0, kMaxDelayS))
                s.silenceS = *v;
            else
                problem(lineNo, QStringLiteral("silence: seconds, from 0 to %1; [general]'s is used").arg(formatNumber(kMaxDelayS)));
            return;
        }
        // The first dot splits the key: "x.rate.window" gives "x" and "rate.window".
        const qsizetype dot = key.indexOf(u'.');
        const QString q = key.left(dot);
        const int qi = q == QLatin1String("x") ? 0 : q == QLatin1String("y") ? 1 : q == QLatin1String("tilt") ? 2 : -1;
        // Without a dot, left(-1) returns the whole key, so a bare "x" would match a quantity; the
        // test of `dot` stops it.
        if (dot < 0 || qi < 0) {
            problem(lineNo, QStringLiteral("unknown key \"%1\"; ").arg(key) + kLineUnused);
            return;
        }
        QuantityKeys &k = m_section->q[qi];
        const QString what = key.mid(dot + 1);
        const QString name = QString::fromLatin1(kQuantityNames[qi]);
        if (what == QLatin1String("rate.level")) {
            if (value == QLatin1String("warning"))
                k.rateSeverity = Severity::Warning;
            else if (value == QLatin1String("alarm"))
                k.rateSeverity = Severity::Alarm;
            else
                unused(lineNo, QStringLiteral("%1: warning or alarm").arg(key), k, {&k.badRate}, {name + QStringLiteral(".rate")});
            return;
        }
        // A percentage applies to the warning, the alarm and the rate rule alike, so a bad one
        // flags all three. 100 % is excluded because the hysteresis would then equal the level.
        if (what == QLatin1String("hysteresis") && value.endsWith(u'%')) {
            const auto v = number(value.chopped(1).trimmed());
            if (!v || *v < 0 || *v >= 100) {
                unused(lineNo, QStringLiteral("%1: a percentage from 0 to below 100, or degrees").arg(key), k,
                       {&k.badWarning, &k.badAlarm, &k.badRate}, levelNames(name, true));
                return;
            }
            k.hysteresisPercent = {*v, lineNo};
            k.hysteresisDeg = {};
            return;
        }
        const auto v = number(value);
        if (what == QLatin1String("warning") || what == QLatin1String("alarm") || what == QLatin1String("rate")) {
            bool &bad = what == QLatin1String("warning") ? k.badWarning : what == QLatin1String("alarm") ? k.badAlarm : k.badRate;
            // The limit comes from the range of this section's sensor, so the same level can be
            // accepted for one sensor and refused for another.
            const double most = m_range.maxLevel(Quantity(qi));
            if (!v || *v <= 0 || *v > most) {
                unused(lineNo, QStringLiteral("%1: a level in degrees above 0, up to %2").arg(key, QString::number(most, 'g', 10)), k,
                       {&bad}, {key});
                return;
            }
            bad = false;
            (what == QLatin1String("warning") ? k.warning : what == QLatin1String("alarm") ? k.alarm : k.rate) = {*v, lineNo};
            return;
        }
        // Reached by a value without "%", so in degrees. endSection() applies it to the two level
        // rules and not to the rate rule, hence two flags here.
        if (what == QLatin1String("hysteresis")) {
            if (!v || *v < 0) {
                unused(lineNo, QStringLiteral("%1: a percentage or degrees, 0 or more").arg(key), k,
                       {&k.badWarning, &k.badAlarm}, levelNames(name, false));
                return;
            }
            k.hysteresisDeg = {*v, lineNo};
            k.hysteresisPercent = {};
            return;
        }
        if (what == QLatin1String("delay")) {
            if (!v || *v < 0 || *v > kMaxDelayS) {
                unused(lineNo, QStringLiteral("%1: seconds, from 0 to %2").arg(key, formatNumber(kMaxDelayS)), k,
                       {&k.badWarning, &k.badAlarm}, levelNames(name, false));
                return;
            }
            k.delayS = {*v, lineNo};
            return;
        }
        if (what == QLatin1String("rate.window")) {
            if (!v || *v < kMinRateWindowS || *v > kMaxRateWindowS) {
                unused(lineNo, QStringLiteral("%1: seconds, from %2 to %3").arg(key, formatNumber(kMinRateWindowS), formatNumber(kMaxRateWindowS)),
                       k, {&k.badRate}, {name + QStringLiteral(".rate")});
                return;
            }
            // The rate is the change of 10-second means: its window is whole steps of them.
            const double step = double(AlarmMonitor::kRateBinNs) / 1e9;
            // With steps of 10 s, 34 s becomes 30 s and 35 s becomes 40 s, as round() takes halves
            // away from zero. The altered window is reported as a remark, and the rule is kept.
            const double used = std::round(*v / step) * step;
            if (used != *v)
                problem(lineNo, QStringLiteral("%1: the rate compares 10-second means, so the window is %2 s, not %3 s")
                                    .arg(key, formatNumber(used), formatNumber(*v)),
                        true);
            k.windowS = {used, lineNo};
            return;
        }
        problem(lineNo, QStringLiteral("unknown key \"%1\"; ").arg(key) + kLineUnused);
    }

    // The names of the rules a quantity's hysteresis or delay shapes, as far as they are set.
    static QStringList levelNames(const QString &quantity, bool withRate)
    {
        QStringList names{quantity + QStringLiteral(".warning"), quantity + QStringLiteral(".alarm")};
        if (withRate)
            names << quantity + QStringLiteral(".rate");
        return names;
    }

    // Raises the flags passed in and names the affected rules in one message. endSection() leaves
    // out a rule whose flag is still up when the section ends.
    void unused(int lineNo, const QString &what, QuantityKeys &, std::initializer_list<bool *> bad, const QStringList &rules)
    {
        for (bool *b : bad)
            *b = true;
        problem(lineNo, QStringLiteral("%1; %2 %3 not used in [%4]")
                            .arg(what, rules.join(QStringLiteral(", ")), rules.size() == 1 ? QStringLiteral("is") : QStringLiteral("are"),
                                 sensorSection(m_section->key).mid(1).chopped(1)));
    }

    void sectionUnused(int lineNo, const QString &what)
    {
        problem(lineNo, what + QStringLiteral("; [%1] is not used").arg(sensorSection(m_section->key).mid(1).chopped(1)));
        // endSection() then stores nothing for the sensor, and configFor treats it like one the
        // file does not mention.
        m_sectionBad = true;
    }

    // The rules of the section that ends, checked together: a hysteresis as large as its level
    // never clears, a warning above the alarm is odd.
    void endSection()
    {
        // Nothing is open at the start of the file, after [general] and after a skipped section.
        if (!m_section)
            return;
        SectionRules &sr = *m_section;
        // The header text without its brackets, for use inside messages.
        const QString section = sensorSection(sr.key).mid(1).chopped(1);
        std::vector<Rule> rules;
        for (int i = 0; i < 3; ++i) {
            QuantityKeys &k = sr.q[i];
            const QString name = QString::fromLatin1(kQuantityNames[i]);
            // Builds one level rule, or none when its level is absent or flagged. A delay or
            // hysteresis that the section does not give stays at the Rule's default.
            auto level = [&](Severity sev, const Keyed<double> &lvl, bool bad) {
                if (!lvl.value || bad)
                    return;
                Rule r;
                r.kind = RuleKind::Level;
                r.quantity = Quantity(i);
                r.severity = sev;
                r.level = *lvl.value;
                r.delayS = k.delayS.value.value_or(r.delayS);
                if (k.hysteresisDeg.value)
                    r.hysteresis = *k.hysteresisDeg.value;
                else if (k.hysteresisPercent.value)
                    r.hysteresis = r.level * *k.hysteresisPercent.value / 100.0;
                // With a warning of 1°, an alarm of 3° and a hysteresis of 1.5°, the warning is
                // left out and the alarm stays. Percentages are held below 100, so the cause is a
                // hysteresis in degrees, whose line the message names.
                if (r.hysteresisDeg() >= r.level) {
                    problem(k.hysteresisDeg.line, QStringLiteral("%1.hysteresis: %2° is not below %3's level %4°, which would "
                                                                 "never clear; %3 is not used in [%5]")
                                                      .arg(name, formatNumber(r.hysteresisDeg()), r.name(), formatNumber(r.level), section));
                    return;
                }
                rules.push_back(r);
            };
            level(Severity::Warning, k.warning, k.badWarning);
            level(Severity::Alarm, k.alarm, k.badAlarm);
            // Equal levels count too. It is only a remark: both rules are kept.
            if (k.warning.value && k.alarm.value && !k.badWarning && !k.badAlarm && *k.warning.value >= *k.alarm.value)
                problem(k.warning.line, QStringLiteral("%1.warning %2° is not below %1.alarm %3°: the alarm comes without a warning first")
                                            .arg(name, formatNumber(*k.warning.value), formatNumber(*k.alarm.value)),
                        true);
            if (k.rate.value && !k.badRate) {
                Rule r;
                r.kind = RuleKind::Rate;
                r.quantity = Quantity(i);
                r.severity = k.rateSeverity;
                r.level = *k.rate.value;
                r.windowS = k.windowS.value.value_or(r.windowS);
                // Only a percentage reaches the rate rule; a hysteresis in degrees and the delay
                // belong to the levels.
                if (k.hysteresisPercent.value)
                    r.hysteresis = r.level * *k.hysteresisPercent.value / 100.0;
                rules.push_back(r);
            }
        }
        if (!m_sectionBad) {
            m_sensor.rules = std::move(rules);
            m_out.settings.sensors[sr.key] = std::move(m_sensor);
        }
        // Closes the section, so a following call finds nothing to store twice.
        m_section.reset();
    }

    QString m_path;
    const QStringList &m_lines;
    const MonitorFile::LineNamer &m_namer;
    const SensorRanges &m_ranges;
    SensorRange m_range; // the section's sensor's
    MonitorFile::Loaded m_out;
    std::map<SensorKey, int> m_headers; // every sensor's section and its header's line
    std::optional<SectionRules> m_section;
    SensorSettings m_sensor;
    bool m_sectionBad = false;
    bool m_resultantBad = false;
};

struct Document {
    QStringList lines;
    QString error;
};

// The file's lines; a missing file has none. Read errors and bytes that are not UTF-8 are errors.
Document readDocument(const QString &path)
{
    Document d;
    QFile f(path);
    // A missing file is no error: load() then gives the defaults, and writeReference starts a new
    // file.
    if (!f.exists())
        return d;
    if (!f.open(QIODevice::ReadOnly)) {
        d.error = QStringLiteral("%1: cannot be read: %2").arg(QDir::toNativeSeparators(path), f.errorString());
        return d;
    }
    const QByteArray bytes = f.readAll();
    QString text = QString::fromUtf8(bytes);
    // fromUtf8 puts replacement characters in place of invalid bytes. Comparing the round trip
    // finds them, before a rewrite could store the replacements over the original bytes.
    if (text.toUtf8() != bytes) {
        d.error = QStringLiteral("%1: not UTF-8 text").arg(QDir::toNativeSeparators(path));
        return d;
    }
    // Lines are kept without CR, so a file with CR LF is written back with LF alone.
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    d.lines = text.split(u'\n');
    // "a\nb\n" splits into "a", "b" and an empty string. Without this step each rewrite would add
    // a blank line at the end.
    if (!d.lines.isEmpty() && d.lines.last().isEmpty())
        d.lines.removeLast();
    return d;
}

MonitorFile::Loaded parse(const QString &path, const QStringList &lines, const MonitorFile::LineNamer &namer,
                          const SensorRanges &ranges)
{
    return Parser(path, lines, namer, ranges).run();
}

} // namespace

// Fills in the time and who is acting; whether a reference was set, typed or cleared, and its
// angles, are left to the caller.
HistoryEntry HistoryEntry::here(const QDateTime &time)
{
    HistoryEntry e;
    e.time = time;
    e.program = QCoreApplication::applicationName();
    e.host = QSysInfo::machineHostName();
    // USERNAME is the fallback, as Windows sets that one. With neither set the account is empty.
    e.account = qEnvironmentVariable("USER", qEnvironmentVariable("USERNAME"));
    return e;
}

// A sensor without a section gets the general resultant and silence and no rules from the file. A
// sensor's own silence wins over the general one. The key has to carry the line's name as the
// namer gives it, since the sections are stored under that.
SensorConfig MonitorSettings::configFor(const SensorKey &key) const
{
    SensorConfig c;
    c.resultant = resultant;
    c.silenceS = silenceS;
    auto it = sensors.find(key);
    if (it != sensors.end()) {
        c.rules = it->second.rules;
        c.reference = it->second.reference;
        if (it->second.silenceS)
            c.silenceS = *it->second.silenceS;
    }
    return c;
}

QString MonitorFile::defaultPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
        + QStringLiteral("/tilt-console/monitor.ini");
}

// This is the form sectionSensor reads back, so the two have to change together.
QString sensorSection(const SensorKey &key)
{
    return QStringLiteral("[sensor %1 %2]").arg(key.line).arg(key.address);
}

MonitorFile::Loaded MonitorFile::load() const
{
    const Document d = readDocument(m_path);
    // The settings stay at their defaults when the file cannot be read; `error` tells this apart
    // from a missing file.
    if (!d.error.isEmpty()) {
        Loaded out;
        out.path = m_path;
        out.error = d.error;
        return out;
    }
    return parse(m_path, d.lines, m_namer, m_ranges);
}

// `name` serves only as the path shown in messages; nothing is read from disk.
MonitorFile::Loaded MonitorFile::parseText(const QString &name, const QString &text, const LineNamer &namer,
                                           const SensorRanges &ranges)
{
    QString t = text;
    t.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    return parse(name, t.split(u'\n'), namer, ranges);
}

bool MonitorFile::Loaded::damaged() const
{
    // A file with nothing but remarks, such as a key given twice, is not damaged.
    return !error.isEmpty()
        || std::any_of(problems.begin(), problems.end(), [](const Problem &p) { return !p.used; });
}

QStringList MonitorFile::Loaded::messages() const
{
    QStringList out;
    if (!error.isEmpty())
        out << error;
    for (const Problem &p : problems)
        out << QStringLiteral("%1:%2: %3").arg(QDir::toNativeSeparators(path)).arg(p.line).arg(p.text);
    return out;
}

// parseHistory reads this text back, so the words must match on both sides. A set entry looks like
// "2026-12-24T09:00:05.000+01:00 set x=0.1200 y=-1.2500 n=600 sx=0.0030 sy=0.0040 program=...
// host=... account=...". A typed one has no count or spread, a cleared one no angles either.
QString MonitorFile::historyText(const HistoryEntry &e)
{
    QString t = isoTimeWithOffset(e.time) + u' ';
    if (e.set) {
        t += e.typed ? QStringLiteral("typed") : QStringLiteral("set");
        t += QStringLiteral(" x=%1 y=%2").arg(formatAngle(e.angles.x), formatAngle(e.angles.y));
        if (!e.typed)
            t += QStringLiteral(" n=%1 sx=%2 sy=%3").arg(e.count).arg(formatAngle(e.spreadX), formatAngle(e.spreadY));
    } else {
        t += QStringLiteral("clear");
    }
    t += QStringLiteral(" program=%1 host=%2 account=%3").arg(encode(e.program), encode(e.host), encode(e.account));
    return t;
}

std::optional<HistoryEntry> MonitorFile::parseHistory(const QString &text)
{
    const QStringList words = text.split(u' ', Qt::SkipEmptyParts);
    if (words.size() < 2)
        return std::nullopt;
    HistoryEntry e;
    e.time = QDateTime::fromString(words[0], Qt::ISODateWithMs);
    if (!e.time.isValid())
        return std::nullopt;
    if (words[1] == QLatin1String("set"))
        e.set = true;
    else if (words[1] == QLatin1String("typed"))
        e.set = e.typed = true;
    else if (words[1] == QLatin1String("clear"))
        e.set = false;
    else
        return std::nullopt;
    for (qsizetype i = 2; i < words.size(); ++i) {
        const qsizetype eq = words[i].indexOf(u'=');
        // Refuses a word without a name. An empty value such as "account=" passes, which
        // historyText writes when the account is unknown.
        if (eq <= 0)
            return std::nullopt;
        const QString k = words[i].left(eq);
        const QString v = decode(words[i].mid(eq + 1));
        const auto n = number(v);
        // The three names are matched before the number test, since their values are free text;
        // every other key needs a number, and an unknown one spoils the entry.
        if (k == QLatin1String("program"))
            e.program = v;
        else if (k == QLatin1String("host"))
            e.host = v;
        else if (k == QLatin1String("account"))
            e.account = v;
        else if (!n)
            return std::nullopt;
        else if (k == QLatin1String("x"))
            e.angles.x = *n;
        else if (k == QLatin1String("y"))
            e.angles.y = *n;
        else if (k == QLatin1String("n"))
            e.count = qint64(*n);
        else if (k == QLatin1String("sx"))
            e.spreadX = *n;
        else if (k == QLatin1String("sy"))
            e.spreadY = *n;
        else
            return std::nullopt;
    }
    return e;
}

// Returns an empty string on success, else the message to show. Without a reference the sensor's
// line is removed, and the history entry is added either way. Settings loaded earlier do not
// change, so they must be loaded again to show the new reference.
QString MonitorFile::writeReference(const SensorKey &key, const std::optional<ReferenceAngles> &reference,
                                    const HistoryEntry &entry) const
{
    Document d = readDocument(m_path);
    if (!d.error.isEmpty())
        return d.error;
    const Loaded loaded = parse(m_path, d.lines, m_namer, m_ranges);
    // The read error was handled above, so a damaged file has at least one problem here and
    // constFirst() has something to return.
    if (loaded.damaged())
        return loaded.messages().constFirst() + QStringLiteral(" (mend the file; it is left as it is)");

    const QStringList &lines = d.lines;
    // The sensor's section: from its header to the line before the next header.
    qsizetype begin = -1;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const Line l = parseLine(lines[i]);
        // Compared by the named line, so a section that spells the line differently is found
        // instead of a second one being added.
        if (l.kind == Line::Section && namedSensor(l.section, m_namer) == key) {
            begin = i;
            break;
        }
    }
    // Starts with all lines up to and including the header, or with the whole file when a new
    // section has to be added.
    QStringList out = begin < 0 ? lines : lines.mid(0, begin + 1);
    if (begin < 0) {
        if (!out.isEmpty() && !out.last().trimmed().isEmpty())
            out.append(QString());
        out.append(sensorSection(key));
    }
    // One past the section's last line. For a new section begin stays -1 and end is 0, so the
    // loops over the section's lines below do nothing.
    qsizetype end = begin + 1;
    if (begin >= 0) {
        while (end < lines.size() && parseLine(lines[end]).kind != Line::Section)
            ++end;
        // Blank lines and comments that lead to the next section belong to it.
        while (end > begin + 1 && parseLine(lines[end - 1]).kind != Line::Key)
            --end;
    }
    std::vector<qsizetype> historyLines;
    qsizetype referenceLine = -1;
    for (qsizetype i = begin + 1; i < end; ++i) {
        const Line l = parseLine(lines[i]);
        if (l.kind == Line::Key && l.key == QLatin1String("history"))
            historyLines.push_back(i);
        else if (l.kind == Line::Key && l.key == QLatin1String("reference"))
            referenceLine = i;
    }
    // The section written anew: the reference in its place (its comment kept), the oldest
    // history entries left out so that the history keeps its last few, the new entry last.
    const auto referenceText = [&](const QString &comment) {
        return QStringLiteral("reference = %1, %2").arg(formatAngle(reference->x), formatAngle(reference->y)) + comment;
    };
    // A first reference goes straight below the header, before the section's other lines.
    if (reference && referenceLine < 0)
        out.append(referenceText(QString()));
    // New entries are appended last, so the oldest stand first. The + 1 makes room for the new
    // one: if 5 were kept and 5 are stored, 5 + 1 - 5 = 1 is dropped; with 4 stored, none is. The
    // signed cast keeps the subtraction from wrapping round when there are few.
    const std::set<qsizetype> dropped(historyLines.begin(),
                                      historyLines.begin() + std::max<qsizetype>(0, qsizetype(historyLines.size()) + 1 - kHistoryKept));
    for (qsizetype i = begin + 1; i < end; ++i) {
        if (dropped.count(i))
            continue;
        if (i == referenceLine) {
            // When the reference is cleared, its line goes together with the comment behind it.
            if (reference)
                out.append(referenceText(trailingComment(lines[i])));
            continue;
        }
        out.append(lines[i]);
    }
    out.append(QStringLiteral("history = ") + historyText(entry));
    if (begin >= 0)
        out += lines.mid(end);

    const QFileInfo info(m_path);
    // On a first write the settings folder may not exist yet.
    if (!QDir().mkpath(info.absolutePath()))
        return QStringLiteral("%1: cannot make its folder").arg(QDir::toNativeSeparators(m_path));
    // QSaveFile writes to a temporary file and replaces the real one in commit(), so a failure on
    // the way leaves the old settings intact.
    QSaveFile file(m_path);
    if (!file.open(QIODevice::WriteOnly))
        return QStringLiteral("%1: cannot be written: %2").arg(QDir::toNativeSeparators(m_path), file.errorString());
    // The result needs no check here: QSaveFile remembers a write error, and commit() then fails.
    file.write((out.join(u'\n') + u'\n').toUtf8());
    if (!file.commit())
        return QStringLiteral("%1: cannot be written: %2").arg(QDir::toNativeSeparators(m_path), file.errorString());
    return {};
}

} // namespace tilt::monitor
