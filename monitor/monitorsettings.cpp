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

#include <cmath>

namespace tilt::monitor {

namespace {

struct Line {
    enum Kind { Blank, Comment, Section, Key, Bad } kind = Blank;
    QString section; // Section: the text inside the brackets
    QString key;
    QString value;
};

Line parseLine(const QString &raw)
{
    Line l;
    const QString t = raw.trimmed();
    if (t.isEmpty())
        return l;
    if (t.startsWith(u'#') || t.startsWith(u';')) {
        l.kind = Line::Comment;
        return l;
    }
    if (t.startsWith(u'[')) {
        if (!t.endsWith(u']')) {
            l.kind = Line::Bad;
            return l;
        }
        l.kind = Line::Section;
        l.section = t.mid(1, t.size() - 2).simplified();
        return l;
    }
    const qsizetype eq = t.indexOf(u'=');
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

QString encode(const QString &v)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(v));
}

QString decode(const QString &v)
{
    return QUrl::fromPercentEncoding(v.toLatin1());
}

// The rules of one quantity, gathered while its section is read.
struct QuantityKeys {
    std::optional<double> warning, alarm, rate;
    std::optional<double> hysteresisDeg, hysteresisPercent;
    double delayS = 5;
    double windowS = 600;
    Severity rateSeverity = Severity::Warning;
};

struct SectionRules {
    QuantityKeys q[3];
};

void addRules(const SectionRules &sr, std::vector<Rule> &out)
{
    for (int i = 0; i < 3; ++i) {
        const QuantityKeys &k = sr.q[i];
        auto level = [&](Severity sev, double lvl) {
            Rule r;
            r.kind = RuleKind::Level;
            r.quantity = Quantity(i);
            r.severity = sev;
            r.level = lvl;
            r.delayS = k.delayS;
            if (k.hysteresisDeg)
                r.hysteresis = *k.hysteresisDeg;
            else if (k.hysteresisPercent)
                r.hysteresis = lvl * *k.hysteresisPercent / 100.0;
            out.push_back(r);
        };
        if (k.warning)
            level(Severity::Warning, *k.warning);
        if (k.alarm)
            level(Severity::Alarm, *k.alarm);
        if (k.rate) {
            Rule r;
            r.kind = RuleKind::Rate;
            r.quantity = Quantity(i);
            r.severity = k.rateSeverity;
            r.level = *k.rate;
            r.windowS = k.windowS;
            if (k.hysteresisPercent)
                r.hysteresis = r.level * *k.hysteresisPercent / 100.0;
            out.push_back(r);
        }
    }
}

// The meaning of one key of a sensor's section; the error, or empty.
QString sensorKey(const QString &key, const QString &value, SensorSettings &s, SectionRules &sr)
{
    if (key == QLatin1String("reference")) {
        const QStringList parts = value.split(u',');
        const auto x = parts.size() == 2 ? number(parts[0].trimmed()) : std::nullopt;
        const auto y = parts.size() == 2 ? number(parts[1].trimmed()) : std::nullopt;
        if (!x || !y)
            return QStringLiteral("reference: two angles in degrees, x then y (\"0.120, -1.250\")");
        s.reference = ReferenceAngles{*x, *y};
        return {};
    }
    if (key == QLatin1String("history")) {
        const auto entry = MonitorFile::parseHistory(value);
        if (!entry)
            return QStringLiteral("history: not an entry this program wrote");
        s.history.push_back(*entry);
        return {};
    }
    if (key == QLatin1String("silence")) {
        const auto v = number(value);
        if (!v || *v < 0)
            return QStringLiteral("silence: seconds, 0 or more");
        s.silenceS = *v;
        return {};
    }
    const qsizetype dot = key.indexOf(u'.');
    const QString q = key.left(dot);
    const int qi = q == QLatin1String("x") ? 0 : q == QLatin1String("y") ? 1 : q == QLatin1String("tilt") ? 2 : -1;
    if (dot < 0 || qi < 0)
        return QStringLiteral("unknown key \"%1\"").arg(key);
    QuantityKeys &k = sr.q[qi];
    const QString what = key.mid(dot + 1);
    if (what == QLatin1String("rate.level")) {
        if (value == QLatin1String("warning"))
            k.rateSeverity = Severity::Warning;
        else if (value == QLatin1String("alarm"))
            k.rateSeverity = Severity::Alarm;
        else
            return QStringLiteral("%1: warning or alarm").arg(key);
        return {};
    }
    if (what == QLatin1String("hysteresis") && value.endsWith(u'%')) {
        const auto v = number(value.chopped(1).trimmed());
        if (!v || *v < 0 || *v >= 100)
            return QStringLiteral("%1: a percentage from 0 to below 100, or degrees").arg(key);
        k.hysteresisPercent = *v;
        return {};
    }
    const auto v = number(value);
    if (what == QLatin1String("warning") || what == QLatin1String("alarm") || what == QLatin1String("rate")) {
        if (!v || *v <= 0)
            return QStringLiteral("%1: a level in degrees above 0").arg(key);
        (what == QLatin1String("warning") ? k.warning : what == QLatin1String("alarm") ? k.alarm : k.rate) = *v;
        return {};
    }
    if (what == QLatin1String("hysteresis")) {
        if (!v || *v < 0)
            return QStringLiteral("%1: a percentage or degrees, 0 or more").arg(key);
        k.hysteresisDeg = *v;
        return {};
    }
    if (what == QLatin1String("delay")) {
        if (!v || *v < 0)
            return QStringLiteral("%1: seconds, 0 or more").arg(key);
        k.delayS = *v;
        return {};
    }
    if (what == QLatin1String("rate.window")) {
        if (!v || *v < 10)
            return QStringLiteral("%1: seconds, 10 or more").arg(key);
        k.windowS = *v;
        return {};
    }
    return QStringLiteral("unknown key \"%1\"").arg(key);
}

struct Document {
    QStringList lines;
    QString error;
    int errorLine = 0;
};

// The file's lines; a missing file has none. Read errors and bytes that are not UTF-8 are errors.
Document readDocument(const QString &path)
{
    Document d;
    QFile f(path);
    if (!f.exists())
        return d;
    if (!f.open(QIODevice::ReadOnly)) {
        d.error = QStringLiteral("%1: cannot be read: %2").arg(QDir::toNativeSeparators(path), f.errorString());
        return d;
    }
    const QByteArray bytes = f.readAll();
    QString text = QString::fromUtf8(bytes);
    if (text.toUtf8() != bytes) {
        d.error = QStringLiteral("%1: not UTF-8 text").arg(QDir::toNativeSeparators(path));
        return d;
    }
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    d.lines = text.split(u'\n');
    if (!d.lines.isEmpty() && d.lines.last().isEmpty())
        d.lines.removeLast();
    return d;
}

MonitorFile::Loaded parse(const QString &path, const QStringList &lines)
{
    MonitorFile::Loaded out;
    auto fail = [&](int lineNo, const QString &what) {
        out.error = QStringLiteral("%1:%2: %3").arg(QDir::toNativeSeparators(path)).arg(lineNo).arg(what);
        out.errorLine = lineNo;
    };
    enum { None, General, Sensor } where = None;
    SensorKey current;
    std::map<SensorKey, SectionRules> rules;
    for (int i = 0; i < lines.size(); ++i) {
        const Line l = parseLine(lines[i]);
        const int lineNo = i + 1;
        if (l.kind == Line::Blank || l.kind == Line::Comment)
            continue;
        if (l.kind == Line::Bad) {
            fail(lineNo, QStringLiteral("neither [section], key = value, nor a comment"));
            return out;
        }
        if (l.kind == Line::Section) {
            if (l.section == QLatin1String("general")) {
                where = General;
                continue;
            }
            const auto key = sectionSensor(l.section);
            if (!key) {
                fail(lineNo, QStringLiteral("unknown section [%1] (sections: [general], [sensor LINE ADDRESS])").arg(l.section));
                return out;
            }
            if (out.settings.sensors.count(*key)) {
                fail(lineNo, QStringLiteral("[%1] a second time").arg(l.section));
                return out;
            }
            where = Sensor;
            current = *key;
            out.settings.sensors[current];
            rules[current];
            continue;
        }
        if (where == None) {
            fail(lineNo, QStringLiteral("\"%1\" before any [section]").arg(l.key));
            return out;
        }
        if (where == General) {
            if (l.key == QLatin1String("resultant")) {
                if (l.value == QLatin1String("sine"))
                    out.settings.resultant = Resultant::Sine;
                else if (l.value == QLatin1String("tangent"))
                    out.settings.resultant = Resultant::Tangent;
                else {
                    fail(lineNo, QStringLiteral("resultant: sine or tangent"));
                    return out;
                }
            } else if (l.key == QLatin1String("silence")) {
                const auto v = number(l.value);
                if (!v || *v < 0) {
                    fail(lineNo, QStringLiteral("silence: seconds, 0 or more"));
                    return out;
                }
                out.settings.silenceS = *v;
            } else {
                fail(lineNo, QStringLiteral("unknown key \"%1\" in [general]").arg(l.key));
                return out;
            }
            continue;
        }
        const QString error = sensorKey(l.key, l.value, out.settings.sensors[current], rules[current]);
        if (!error.isEmpty()) {
            fail(lineNo, error);
            return out;
        }
    }
    for (auto &[key, sr] : rules)
        addRules(sr, out.settings.sensors[key].rules);
    return out;
}

} // namespace

HistoryEntry HistoryEntry::here(const QDateTime &time)
{
    HistoryEntry e;
    e.time = time;
    e.program = QCoreApplication::applicationName();
    e.host = QSysInfo::machineHostName();
    e.account = qEnvironmentVariable("USER", qEnvironmentVariable("USERNAME"));
    return e;
}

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

QString sensorSection(const SensorKey &key)
{
    return QStringLiteral("[sensor %1 %2]").arg(key.line).arg(key.address);
}

MonitorFile::Loaded MonitorFile::load() const
{
    const Document d = readDocument(m_path);
    if (!d.error.isEmpty()) {
        Loaded out;
        out.error = d.error;
        return out;
    }
    return parse(m_path, d.lines);
}

MonitorFile::Loaded MonitorFile::parseText(const QString &name, const QString &text)
{
    QString t = text;
    t.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    return parse(name, t.split(u'\n'));
}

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
        if (eq <= 0)
            return std::nullopt;
        const QString k = words[i].left(eq);
        const QString v = decode(words[i].mid(eq + 1));
        const auto n = number(v);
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

QString MonitorFile::writeReference(const SensorKey &key, const std::optional<ReferenceAngles> &reference,
                                    const HistoryEntry &entry) const
{
    Document d = readDocument(m_path);
    if (!d.error.isEmpty())
        return d.error;
    const Loaded loaded = parse(m_path, d.lines);
    if (!loaded.ok())
        return loaded.error + QStringLiteral(" (mend the file; it is left as it is)");

    QStringList &lines = d.lines;
    // The sensor's section: from its header to the line before the next header.
    const QString header = sensorSection(key);
    qsizetype begin = -1;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const Line l = parseLine(lines[i]);
        if (l.kind == Line::Section && sectionSensor(l.section) == key) {
            begin = i;
            break;
        }
    }
    if (begin < 0) {
        if (!lines.isEmpty() && !lines.last().trimmed().isEmpty())
            lines.append(QString());
        lines.append(header);
        begin = lines.size() - 1;
    }
    auto sectionEnd = [&] {
        qsizetype end = begin + 1;
        while (end < lines.size() && parseLine(lines[end]).kind != Line::Section)
            ++end;
        // Blank lines and comments that lead to the next section belong to it.
        while (end > begin + 1 && parseLine(lines[end - 1]).kind != Line::Key)
            --end;
        return end;
    };

    qsizetype referenceLine = -1;
    std::vector<qsizetype> historyLines;
    for (qsizetype i = begin + 1; i < sectionEnd(); ++i) {
        const Line l = parseLine(lines[i]);
        if (l.kind != Line::Key)
            continue;
        if (l.key == QLatin1String("reference"))
            referenceLine = i;
        else if (l.key == QLatin1String("history"))
            historyLines.push_back(i);
    }
    const QString referenceText = reference
        ? QStringLiteral("reference = %1, %2").arg(formatAngle(reference->x), formatAngle(reference->y))
        : QString();
    // The oldest entries go first, so that the history keeps its last few.
    qsizetype drop = qsizetype(historyLines.size()) + 1 - kHistoryKept;
    for (qsizetype n = 0; n < drop; ++n)
        lines[historyLines[n]] = QStringLiteral("\x01");
    if (referenceLine >= 0) {
        lines[referenceLine] = reference ? referenceText : QStringLiteral("\x01");
    } else if (reference) {
        lines.insert(begin + 1, referenceText);
    }
    lines.insert(sectionEnd(), QStringLiteral("history = ") + historyText(entry));
    lines.removeAll(QStringLiteral("\x01"));

    const QFileInfo info(m_path);
    if (!QDir().mkpath(info.absolutePath()))
        return QStringLiteral("%1: cannot make its folder").arg(QDir::toNativeSeparators(m_path));
    QSaveFile out(m_path);
    if (!out.open(QIODevice::WriteOnly))
        return QStringLiteral("%1: cannot be written: %2").arg(QDir::toNativeSeparators(m_path), out.errorString());
    out.write((lines.join(u'\n') + u'\n').toUtf8());
    if (!out.commit())
        return QStringLiteral("%1: cannot be written: %2").arg(QDir::toNativeSeparators(m_path), out.errorString());
    return {};
}

} // namespace tilt::monitor
