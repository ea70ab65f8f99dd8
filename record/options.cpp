/*
 * Turns the command line and the environment into RecordOptions in two passes. The first walks the
 * arguments and runs each option's setter from a table, which stores the value at once or keeps
 * its text in a Pending. The second runs once all arguments are read and settles what depends on
 * other options: addresses, Modbus map, alarms, MQTT, database, in that order, since alarm levels
 * are bounded by the map. Setters and finish functions return an empty string for success and
 * otherwise the message to show; the first message ends the parsing. Warnings and help text are
 * built separately.
 */
#include "record/options.h"

#include "monitor/alarmoption.h"
#include "monitor/modbusranges.h"
#include "serial/portmap.h"

#include <QFile>
#include <QDir>
#include <QFileInfo>
#include <QUrl>

#include <algorithm>
#include <functional>
#include <limits>
#include <map>

namespace tilt::record {

namespace {

QString quoted(const QString &v)
{
    return QLatin1Char('\'') + v + QLatin1Char('\'');
}

// An empty text, a sign, a blank or a digit from another script gives no value, so callers never
// see a negative number and need to check only the upper end where 0 is allowed. Leading zeros are
// accepted: "007" is 7.
std::optional<qint64> wholeNumber(const QString &text)
{
    bool ok = false;
    // Digits only: no sign, no blanks, no base prefix.
    for (QChar c : text)
        if (c < u'0' || c > u'9')
            return std::nullopt;
    // The digits can still be too many for 64 bits: toLongLong then reports failure through ok
    // instead of wrapping, so 9223372036854775808 is refused like any other bad text.
    const qint64 v = text.toLongLong(&ok);
    if (!ok || text.isEmpty())
        return std::nullopt;
    return v;
}

// Both ends of the range are allowed. The bounds are put into the message before the value is
// joined on, so a "%1" typed by the user is shown as typed and not filled in. `out` is written
// only on success.
QString wholeIn(const QString &name, const QString &value, qint64 low, qint64 high, qint64 &out)
{
    const auto v = wholeNumber(value);
    if (!v || *v < low || *v > high)
        return name + QStringLiteral(": expected a whole number from %1 to %2, got ").arg(low).arg(high) + quoted(value);
    out = *v;
    return {};
}

// The range is checked on the 64-bit value before it is narrowed to T, so low and high must both
// fit in T. On failure `out` keeps what it held, which for an option is its default.
template <typename T>
QString wholeInto(const QString &name, const QString &value, qint64 low, qint64 high, T &out)
{
    qint64 v = 0;
    QString e = wholeIn(name, value, low, high, v);
    if (e.isEmpty())
        out = T(v);
    return e;
}

// Looks at the file without opening it: it must exist, be a regular file (or a link to one) and be
// readable by this user. Setters call it so that a mistyped path is told during parsing; reading
// the content is left to later steps, which still have to handle a failure.
QString readableFile(const QString &name, const QString &value)
{
    if (value.isEmpty())
        return name + QStringLiteral(": expected a file");
    const QFileInfo info(value);
    if (!info.isFile() || !info.isReadable())
        return name + QStringLiteral(": cannot read ") + quoted(value);
    return {};
}

QString brokerFrom(const QString &value, MqttOptions &m)
{
    const QUrl url(value, QUrl::StrictMode);
    const QString scheme = url.scheme();
    const QString bad = QStringLiteral("--mqtt: expected mqtt://host[:port] or mqtts://host[:port], got ") + quoted(value);
    if (!url.isValid() || (scheme != u"mqtt" && scheme != u"mqtts") || url.host().isEmpty())
        return bad;
    // Tested before the path and query so that the user gets the specific advice. A password in an
    // argument would show in process listings and shell history.
    if (!url.userInfo().isEmpty())
        return QStringLiteral("--mqtt: no user or password in the address; use --mqtt-user and TILT_MQTT_PASSWORD");
    if ((!url.path().isEmpty() && url.path() != u"/") || url.hasQuery() || url.hasFragment())
        return bad;
    m.tls = scheme == u"mqtts";
    m.host = url.host();
    m.port = url.port(m.tls ? 8883 : 1883);
    if (m.port < 1 || m.port > 65535)
        return bad;
    return {};
}

// The size is counted in UTF-8 bytes, the form a topic has on the wire, not in characters. Slashes
// inside are fine, so "plant/hall2" passes while "plant/" does not. `out` is set only when the
// prefix is accepted.
QString topicPrefixFrom(const QString &value, QString &out)
{
    // The prefix heads topics that are published to: MQTT's wildcards cannot stand in it, and
    // empty levels at either end would make topics that start or end with a slash.
    if (value.isEmpty() || value.contains(u'+') || value.contains(u'#') || value.contains(QChar(0))
        || value.startsWith(u'/') || value.endsWith(u'/') || value.toUtf8().size() > 1024)
        return QStringLiteral("--topic-prefix: expected topic levels without + or # and without a slash at "
                              "either end, got ")
            + quoted(value);
    out = value;
    return {};
}

// Values that cannot be judged until every argument has been read, because options may come in any
// order: --qos may stand before --mqtt, --address before --modbus. Most stay as text, and an empty
// text counts as "not given" in the finish functions.
struct Pending {
    QString address = QStringLiteral("2");
    QString mqttUrl, caFile, user, passwordFile, topicPrefix, qos, queue, clientId, mqttFormat;
    QString influxUrl, influxTags, influxAuthFile, influxCaFile, spool, spoolMax;
    QString modbus;
    bool poll = false;
    // Needed beside `address`, whose default "2" looks the same as a typed --address 2. It serves
    // both the check for a second --address and the one against --modbus.
    bool addressGiven = false;
    bool influxGzip = false;
};

// --modbus FILE: the map is read now, so that a fault in it stops the run before anything opens.
QString finishModbus(const Pending &p, RecordOptions &o)
{
    if (p.modbus.isEmpty())
        return {};
    // Asks whether the option was given, not what it holds, since `address` is never empty by
    // default. The two sources of sensors exclude each other rather than one silently winning.
    if (p.addressGiven)
        return QStringLiteral("--address: not with --modbus, whose [sensor N] sections name the line's sensors");
    if (p.poll)
        return QStringLiteral("--poll: not with --modbus, whose sensors are always polled");
    QString why;
    const auto map = monitor::readLineMap(p.modbus, &why);
    if (!map)
        return QStringLiteral("--modbus: ") + why;
    o.modbus = *map;
    o.modbusPath = p.modbus;
    // Drops the list made from --address, which at this point is just the default, and takes the
    // sensors in the order of the map.
    o.addresses.clear();
    for (const modbus::SensorMap &s : map->sensors)
        o.addresses.append(s.address);
    // Set even for a map with a single sensor, where the count of addresses alone would have
    // chosen continuous output.
    o.polling = true;
    return {};
}

// Only checks: the parsed rule is thrown away and the text stays in o.alarms for later use. It
// must run after finishModbus, because the bound on a level comes from the map; earlier, a rule
// would be measured against the default range.
QString finishAlarms(const RecordOptions &o)
{
    for (const QString &text : o.alarms) {
        QString error;
        if (!monitor::parseAlarmOption(text, &error, alarmLevelBound(o)))
            return QStringLiteral("--alarm: ") + error;
    }
    return {};
}

using Setter = std::function<QString(const QString &, RecordOptions &, Pending &)>;

// The table is built on the first call and lives to the end of the program, so the returned
// reference stays valid. To add an option that takes a value, add an entry here and a line in
// helpText. A setter that returns {} needs its explicit "-> QString", as a lambda cannot deduce a
// type from empty braces. Given twice, an option normally keeps the last value; --alarm collects,
// and parseOptions refuses a second --address.
const std::map<QString, Setter> &valueOptions()
{
    static const std::map<QString, Setter> table{
        {QStringLiteral("--port"), [](const QString &v, RecordOptions &o, Pending &) -> QString {
             // All digits means a port number, and one out of range is refused here instead of
             // being tried as a name. Anything else, such as /dev/ttyUSB0, goes to portFromName.
             if (const auto n = wholeNumber(v)) {
                 if (*n < kMinPortNumber || *n > kMaxPortNumber)
                     return QStringLiteral("--port: expected a port number from 1 to 255 or a device path, got ") + quoted(v);
                 o.portNumber = int(*n);
                 // A path from an earlier --port must not outlive a later number, so that the last
                 // one given decides.
                 o.portPath.clear();
                 return {};
             }
             const std::optional<NamedPort> named = portFromName(v);
             if (!named)
                 return QStringLiteral("--port: expected a port number from 1 to 255 or a device path, got ") + quoted(v);
             // A name that carries no number, told by 0, leaves the number as it was; the path is
             // always replaced by what the name gave.
             o.portNumber = named->number ? named->number : o.portNumber;
             o.portPath = named->devicePath;
             return {};
         }},
        {QStringLiteral("--address"), [](const QString &v, RecordOptions &, Pending &p) {
             p.address = v;
             return QString();
         }},
        {QStringLiteral("--modbus"), [](const QString &v, RecordOptions &, Pending &p) {
             p.modbus = v;
             return QString();
         }},
        {QStringLiteral("--speed"), [](const QString &v, RecordOptions &o, Pending &) {
             return wholeInto(QStringLiteral("--speed"), v, 1, 5, o.speed);
         }},
        {QStringLiteral("--reply-timeout-ms"), [](const QString &v, RecordOptions &o, Pending &) {
             return wholeInto(QStringLiteral("--reply-timeout-ms"), v, 20, 60000, o.replyTimeoutMs);
         }},
        {QStringLiteral("--interval-ms"), [](const QString &v, RecordOptions &o, Pending &) {
             return wholeInto(QStringLiteral("--interval-ms"), v, 0, 86400000, o.intervalMs);
         }},
        {QStringLiteral("--duration"), [](const QString &v, RecordOptions &o, Pending &) -> QString {
             bool ok = false;
             const double d = v.toDouble(&ok);
             if (!ok || !(d > 0) || d > 1e9)
                 return QStringLiteral("--duration: expected a number of seconds above 0, got ") + quoted(v);
             o.durationS = d;
             return {};
         }},
        {QStringLiteral("--log-dir"), [](const QString &v, RecordOptions &o, Pending &) -> QString {
             if (v.isEmpty())
                 return QStringLiteral("--log-dir: expected a folder");
             o.logDir = v;
             return {};
         }},
        {QStringLiteral("--rotate"), [](const QString &v, RecordOptions &o, Pending &) -> QString {
             if (v == u"daily")
                 o.rotate = Rotate::Daily;
             else if (v == u"hourly")
                 o.rotate = Rotate::Hourly;
             else if (v == u"none")
                 o.rotate = Rotate::None;
             else
                 return QStringLiteral("--rotate: expected daily, hourly or none, got ") + quoted(v);
             return {};
         }},
        {QStringLiteral("--monitor"), [](const QString &v, RecordOptions &o, Pending &) {
             o.monitorPath = v;
             return readableFile(QStringLiteral("--monitor"), v);
         }},
        // Checked once the sensors are known (finishAlarms): their levels are bounded by what
        // each sensor reports.
        {QStringLiteral("--alarm"), [](const QString &v, RecordOptions &o, Pending &) -> QString {
             o.alarms << v;
             return {};
         }},
        {QStringLiteral("--on-alarm"), [](const QString &v, RecordOptions &o, Pending &) -> QString {
             // By its path only: no search of PATH, no shell, no arguments.
             const QFileInfo info(v);
             if (v.isEmpty() || !info.isFile() || !info.isExecutable())
                 return QStringLiteral("--on-alarm: expected the path of an executable file, got ") + quoted(v);
             // Kept as an absolute path, so a relative one still means the same file if the
             // working directory changes before the first event.
             o.onAlarm = info.absoluteFilePath();
             return {};
         }},
        {QStringLiteral("--on-alarm-timeout"), [](const QString &v, RecordOptions &o, Pending &) {
             return wholeInto(QStringLiteral("--on-alarm-timeout"), v, 1, 3600, o.onAlarmTimeoutS);
         }},
        {QStringLiteral("--csv"), [](const QString &v, RecordOptions &o, Pending &) -> QString {
             if (v.isEmpty())
                 return QStringLiteral("--csv: expected a file, or - for standard output");
             if (v != u"-") {
                 // The file itself need not exist, but its folder must. "-" skips these checks
                 // because it stands for standard output and names no file.
                 const QFileInfo info(v);
                 if (info.isDir())
                     return QStringLiteral("--csv: ") + quoted(v) + QStringLiteral(" is a folder");
                 if (!info.absoluteDir().exists())
                     return QStringLiteral("--csv: no folder ") + quoted(info.absolutePath());
             }
             o.csvPath = v;
             return {};
         }},
        {QStringLiteral("--mqtt"), [](const QString &v, RecordOptions &, Pending &p) {
             p.mqttUrl = v;
             return QString();
         }},
        {QStringLiteral("--mqtt-cafile"), [](const QString &v, RecordOptions &, Pending &p) {
             p.caFile = v;
             return readableFile(QStringLiteral("--mqtt-cafile"), v);
         }},
        {QStringLiteral("--mqtt-user"), [](const QString &v, RecordOptions &, Pending &p) -> QString {
             if (v.isEmpty())
                 return QStringLiteral("--mqtt-user: expected a user name");
             p.user = v;
             return {};
         }},
        {QStringLiteral("--mqtt-password-file"), [](const QString &v, RecordOptions &, Pending &p) {
             p.passwordFile = v;
             return readableFile(QStringLiteral("--mqtt-password-file"), v);
         }},
        {QStringLiteral("--mqtt-client-id"), [](const QString &v, RecordOptions &, Pending &p) -> QString {
             // The limit of 230 counts UTF-8 bytes, so a name of 115 two-byte letters is the
             // longest of its kind that passes.
             if (v.isEmpty() || v.toUtf8().size() > 23 * 10)
                 return QStringLiteral("--mqtt-client-id: expected a name of 1 to 230 bytes");
             p.clientId = v;
             return {};
         }},
        {QStringLiteral("--topic-prefix"), [](const QString &v, RecordOptions &, Pending &p) {
             return topicPrefixFrom(v, p.topicPrefix);
         }},
        {QStringLiteral("--qos"), [](const QString &v, RecordOptions &, Pending &p) {
             p.qos = v;
             return QString();
         }},
        {QStringLiteral("--mqtt-queue"), [](const QString &v, RecordOptions &, Pending &p) {
             p.queue = v;
             return QString();
         }},
        {QStringLiteral("--mqtt-format"), [](const QString &v, RecordOptions &, Pending &p) -> QString {
             if (v != u"json" && v != u"influx")
                 return QStringLiteral("--mqtt-format: expected json or influx, got ") + quoted(v);
             p.mqttFormat = v;
             return {};
         }},
        {QStringLiteral("--influx"), [](const QString &v, RecordOptions &, Pending &p) {
             p.influxUrl = v;
             return QString();
         }},
        {QStringLiteral("--influx-tags"), [](const QString &v, RecordOptions &o, Pending &p) -> QString {
             QString error;
             const auto tags = historian::parseTagList(v, &error);
             if (!tags)
                 return QStringLiteral("--influx-tags: ") + error;
             o.influxTags = *tags;
             p.influxTags = v;
             return {};
         }},
        {QStringLiteral("--influx-auth-file"), [](const QString &v, RecordOptions &, Pending &p) {
             p.influxAuthFile = v;
             return readableFile(QStringLiteral("--influx-auth-file"), v);
         }},
        {QStringLiteral("--influx-cafile"), [](const QString &v, RecordOptions &, Pending &p) {
             p.influxCaFile = v;
             return readableFile(QStringLiteral("--influx-cafile"), v);
         }},
        {QStringLiteral("--spool"), [](const QString &v, RecordOptions &, Pending &p) -> QString {
             if (v.isEmpty())
                 return QStringLiteral("--spool: expected a folder");
             // A folder that does not exist yet is accepted; only something else already standing
             // at that path is refused.
             if (QFileInfo(v).exists() && !QFileInfo(v).isDir())
                 return QStringLiteral("--spool: ") + quoted(v) + QStringLiteral(" is not a folder");
             p.spool = v;
             return {};
         }},
        {QStringLiteral("--spool-max"), [](const QString &v, RecordOptions &, Pending &p) {
             p.spoolMax = v;
             return QString();
         }},
    };
    return table;
}

// Takes the first line, without its line end, as UTF-8. Blanks are kept, since they may belong to
// the password. An empty file or first line gives an empty password and no error.
QString passwordFromFile(const QString &path, QString &out)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QStringLiteral("--mqtt-password-file: cannot read ") + quoted(path);
    // The read is capped, so a wrong path to a huge file costs little; a first line longer than
    // 4096 bytes is cut there.
    QByteArray bytes = f.read(4096);
    // The first line is the password: an editor's line end is not part of it.
    if (const qsizetype nl = bytes.indexOf('\n'); nl >= 0)
        bytes.truncate(nl);
    // After the cut at the newline a file with Windows line ends still has its carriage return:
    // "abc\r\n" becomes "abc\r" and then "abc". One is removed, no more.
    if (bytes.endsWith('\r'))
        bytes.chop(1);
    out = QString::fromUtf8(bytes);
    return {};
}

// Builds the settings in a local MqttOptions and hands them over at the end, so o.mqtt is set only
// when every part was accepted. Defaults of MqttOptions stay in force for the prefix, QoS and
// queue when their options are absent.
QString finishMqtt(const Pending &p, const QStringList &environment, RecordOptions &o)
{
    // Settings for a broker without a broker are taken as a forgotten --mqtt and refused rather
    // than ignored. A password in the environment does not count, since it may be set for other
    // runs.
    const bool anyMqtt = !p.caFile.isEmpty() || !p.user.isEmpty() || !p.passwordFile.isEmpty()
        || !p.topicPrefix.isEmpty() || !p.qos.isEmpty() || !p.queue.isEmpty() || !p.clientId.isEmpty()
        || !p.mqttFormat.isEmpty();
    if (p.mqttUrl.isEmpty()) {
        if (anyMqtt)
            return QStringLiteral("the MQTT options need --mqtt mqtt://host[:port]");
        return {};
    }
    MqttOptions m;
    if (QString e = brokerFrom(p.mqttUrl, m); !e.isEmpty())
        return e;
    // A CA file has no effect on a plain connection; accepting it could leave the user believing
    // that the connection is encrypted.
    if (!p.caFile.isEmpty() && !m.tls)
        return QStringLiteral("--mqtt-cafile: only with an mqtts:// broker");
    m.caFile = p.caFile;
    m.influxFormat = p.mqttFormat == u"influx";
    m.user = p.user;
    m.clientId = p.clientId;
    if (!p.topicPrefix.isEmpty())
        m.topicPrefix = p.topicPrefix;
    // The range is checked only once a broker is known, so "--qos 7" without --mqtt is told as the
    // missing --mqtt.
    if (!p.qos.isEmpty())
        if (QString e = wholeInto(QStringLiteral("--qos"), p.qos, 0, 2, m.qos); !e.isEmpty())
            return e;
    if (!p.queue.isEmpty())
        if (QString e = wholeInto(QStringLiteral("--mqtt-queue"), p.queue, 1, 100000000, m.queueLimit); !e.isEmpty())
            return e;
    // The file takes precedence: when it is given, the environment is not looked at. hasPassword
    // is kept apart from the text because an empty password is still a password that was set.
    if (!p.passwordFile.isEmpty()) {
        if (QString e = passwordFromFile(p.passwordFile, m.password); !e.isEmpty())
            return e;
        m.hasPassword = true;
        m.passwordFile = p.passwordFile;
    } else {
        for (const QString &entry : environment) {
            if (entry.startsWith(QLatin1String("TILT_MQTT_PASSWORD="))) {
                // sizeof counts the literal's closing null, hence the - 1: what is left is the
                // length up to and including "=", and mid returns the rest, even if the password
                // itself contains "=". Should the name occur twice, the last entry counts.
                m.password = entry.mid(int(sizeof "TILT_MQTT_PASSWORD=") - 1);
                m.hasPassword = true;
            }
        }
    }
    // Applies to both sources, so with --mqtt a TILT_MQTT_PASSWORD left in the environment makes
    // --mqtt-user necessary. MQTT 3.1.1 allows no password without a user name.
    if (m.hasPassword && m.user.isEmpty())
        return QStringLiteral("a broker password needs --mqtt-user");
    o.mqtt = m;
    return {};
}

// Takes the whole ParseResult because reading the credentials can add warnings as well as fail.
// The config comes from the URL first and is then filled in; it reaches the options only after
// every step has succeeded.
QString finishInflux(const Pending &p, const QStringList &environment, ParseResult &r)
{
    // The same rule as for MQTT: database options without a database are refused. --influx-tags is
    // not counted, because the tags are also kept in the options on their own.
    const bool anyInflux = !p.influxAuthFile.isEmpty() || !p.influxCaFile.isEmpty() || !p.spool.isEmpty()
                           || !p.spoolMax.isEmpty() || p.influxGzip;
    if (p.influxUrl.isEmpty()) {
        if (anyInflux)
            return QStringLiteral("the database options need --influx URL");
        return {};
    }
    QString error;
    std::optional<historian::InfluxConfig> c = historian::parseInfluxUrl(p.influxUrl, &error);
    if (!c)
        return error;
    if (QString e = historian::applyInfluxCredentials(*c, p.influxAuthFile, environment, &r.warnings); !e.isEmpty())
        return e;
    if (QString e = historian::applyInfluxTls(*c, p.influxCaFile); !e.isEmpty())
        return e;
    c->gzip = p.influxGzip;
    c->tags.extra = r.options.influxTags;
    c->spoolDir = p.spool;
    if (!p.spoolMax.isEmpty()) {
        const auto size = historian::parseByteSize(p.spoolMax);
        // At least one full segment of lines, so that a spill can ever fit.
        if (!size || *size < 1024 * 1024)
            return QStringLiteral("--spool-max: expected a size of at least 1M such as 500M or 2G, got ")
                + quoted(p.spoolMax);
        c->spoolMaxBytes = *size;
    }
    r.options.influx = *c;
    return {};
}

} // namespace

// Gives the addresses in the order written, ranges spelled out: "7,1-3" is 7, 1, 2, 3. One bad
// item spoils the whole list. An empty text splits into one empty item, and "1,,2" has one in the
// middle, so both are refused.
std::optional<QList<std::uint8_t>> parseAddressList(const QString &text)
{
    QList<std::uint8_t> out;
    bool seen[256] = {};
    const auto add = [&](qint64 a) {
        // The index is within 0..255 because the callers check the upper end and wholeNumber gives
        // no negatives. A repeat fails the list, also across items: "1-3,2" is refused at the 2.
        if (seen[a])
            return false;
        seen[a] = true;
        out.append(std::uint8_t(a));
        return true;
    };
    for (const QString &item : text.split(u',')) {
        const qsizetype dash = item.indexOf(u'-');
        if (dash < 0) {
            const auto a = wholeNumber(item);
            if (!a || *a > 255 || !add(*a))
                return std::nullopt;
            continue;
        }
        // With the first dash as the divider, "-5" and "5-" leave one side empty, and "1-2-3"
        // leaves "2-3" on the right; wholeNumber refuses all of them. A range must not run
        // backwards, but "4-4" is one address.
        const auto from = wholeNumber(item.left(dash));
        const auto to = wholeNumber(item.mid(dash + 1));
        if (!from || !to || *from > 255 || *to > 255 || *from > *to)
            return std::nullopt;
        for (qint64 a = *from; a <= *to; ++a)
            if (!add(a))
                return std::nullopt;
    }
    return out;
}

// Returns at the first error with r.error set; the options are then only partly filled in.
// Arguments are handled from left to right, so a bad option is told even when --help stands beside
// it.
ParseResult parseOptions(const QStringList &args, const QStringList &environment)
{
    ParseResult r;
    Pending p;
    for (qsizetype i = 0; i < args.size(); ++i) {
        QString arg = args[i];
        std::optional<QString> inlineValue;
        if (const qsizetype eq = arg.indexOf(u'='); arg.startsWith(QLatin1String("--")) && eq >= 0) {
            inlineValue = arg.mid(eq + 1);
            arg.truncate(eq);
        }
        static const QStringList flags{QStringLiteral("--help"), QStringLiteral("-h"), QStringLiteral("--version"),
                                       QStringLiteral("--quiet"), QStringLiteral("--no-wait"), QStringLiteral("--poll"),
                                       QStringLiteral("--influx-gzip")};
        if (flags.contains(arg)) {
            if (inlineValue) {
                r.error = arg + QStringLiteral(" takes no value");
                return r;
            }
            if (arg == u"--help" || arg == u"-h")
                r.help = true;
            else if (arg == u"--version")
                r.version = true;
            else if (arg == u"--quiet")
                r.options.quiet = true;
            else if (arg == u"--no-wait")
                r.options.noWait = true;
            else if (arg == u"--influx-gzip")
                p.influxGzip = true;
            else
                p.poll = true;
            continue;
        }
        // Looked for before the table so that the user learns where a password belongs instead of
        // "unknown option". A joined value has already been cut off `arg`, so the message cannot
        // repeat the secret.
        if (arg == u"--mqtt-password") {
            r.error = QStringLiteral("--mqtt-password: a password is never taken from the command line; set "
                                     "TILT_MQTT_PASSWORD or use --mqtt-password-file");
            return r;
        }
        if (arg == u"--influx-password" || arg == u"--influx-token") {
            r.error = arg + QStringLiteral(": a secret is never taken from the command line; set TILT_INFLUX_PASSWORD "
                                           "or TILT_INFLUX_TOKEN, or use --influx-auth-file");
            return r;
        }
        const auto &table = valueOptions();
        const auto it = table.find(arg);
        if (it == table.end()) {
            r.error = arg.startsWith(u'-') ? QStringLiteral("unknown option ") + quoted(arg) + QStringLiteral(" (see --help)")
                                           : QStringLiteral("unexpected argument ") + quoted(arg) + QStringLiteral(" (see --help)");
            return r;
        }
        QString value;
        if (inlineValue) {
            value = *inlineValue;
        } else if (i + 1 < args.size()) {
            // "--csv --no-wait" is an option left without its value far more often than a file
            // meant to be named "--no-wait": such a value is taken only when joined by "=".
            if (args[i + 1].startsWith(QLatin1String("--"))) {
                r.error = arg + QStringLiteral(": expected a value, got the option ") + quoted(args[i + 1])
                    + QStringLiteral(" (write ") + arg + QStringLiteral("=") + args[i + 1]
                    + QStringLiteral(" for a value that starts with --)");
                return r;
            }
            // Moves past the value so that the loop does not read it as the next option. A single
            // dash is allowed here, which is what makes "--csv -" work.
            value = args[++i];
        } else {
            r.error = arg + QStringLiteral(": expected a value");
            return r;
        }
        if (arg == u"--address") {
            // One --address names every sensor of the run; a second one would silently replace it.
            if (p.addressGiven) {
                r.error = QStringLiteral("--address: given twice; name every sensor in one --address, such as 1,2,3 or 1-8");
                return r;
            }
            p.addressGiven = true;
        }
        // The speed has a default, so its value cannot tell whether the user chose it;
        // startWarnings needs to know.
        if (arg == u"--speed")
            r.options.speedGiven = true;
        r.error = it->second(value, r.options, p);
        if (!r.error.isEmpty())
            return r;
    }
    // Asking for help or the version skips the checks between options and the files they read, so
    // a missing broker or a faulty map does not get in the way.
    if (r.help || r.version)
        return r;

    const auto addresses = parseAddressList(p.address);
    if (!addresses) {
        r.error = QStringLiteral("--address: expected an address 0..255, a list such as 1,2,3 or a range such as "
                                 "1-8, each address once, got ")
            + quoted(p.address);
        return r;
    }
    r.options.addresses = *addresses;
    // Continuous output suits a single sensor; two or more on a line have to be asked in turn.
    // "--address 1-8" therefore polls without --poll, and "--address 3" polls only with it.
    r.options.polling = p.poll || addresses->size() > 1;
    // May replace both addresses and polling set just above, so it has to follow them and come
    // before the alarms. Each later step runs only while no error is set, which keeps the first
    // message.
    r.error = finishModbus(p, r.options);
    if (r.error.isEmpty())
        r.error = finishAlarms(r.options);
    if (r.error.isEmpty())
        r.error = finishMqtt(p, environment, r.options);
    if (r.error.isEmpty())
        r.error = finishInflux(p, environment, r);
    return r;
}

// Without a map every address has the same default range; with one, the range follows from that
// sensor's entry.
monitor::SensorRange sensorRange(const RecordOptions &o, std::uint8_t address)
{
    return o.modbus ? monitor::modbusSensorRange(*o.modbus, address, o.modbusPath) : monitor::SensorRange{};
}

// The returned function refers to `o` and does not copy it: use it only while those options exist.
// It also reads o.modbus at each call, not when it is made.
monitor::LevelBound alarmLevelBound(const RecordOptions &o)
{
    return [&o](std::optional<std::uint8_t> address, monitor::Quantity q) {
        if (address)
            return sensorRange(o, *address).maxLevel(q);
        // A rule for every address must be a level for each of them.
        double most = monitor::SensorRange{}.maxLevel(q);
        if (o.modbus) {
            // Starts at the largest double so that the first sensor sets the value and the others
            // can only lower it. With sensors that reach 30 and 90 degrees the bound is 30,
            // because a rule at 60 could never be met by the first.
            most = std::numeric_limits<double>::max();
            for (const modbus::SensorMap &s : o.modbus->sensors)
                most = std::min(most, sensorRange(o, s.address).maxLevel(q));
        }
        return most;
    };
}

// Takes its own copy because it sorts. Runs of three or more are joined by a dash, so 8, 1, 7, 2,
// 3 gives "1-3,7,8".
QString addressListText(QList<std::uint8_t> addresses)
{
    std::sort(addresses.begin(), addresses.end());
    QStringList parts;
    for (qsizetype i = 0; i < addresses.size();) {
        qsizetype j = i;
        // Extends j to the last address of the run that starts at i. The sum is computed as int,
        // so 255 + 1 is 256 and does not wrap round to address 0.
        while (j + 1 < addresses.size() && addresses[j + 1] == addresses[j] + 1)
            ++j;
        if (j - i >= 2) {
            parts << QStringLiteral("%1-%2").arg(addresses[i]).arg(addresses[j]);
        } else {
            for (qsizetype k = i; k <= j; ++k)
                parts << QString::number(addresses[k]);
        }
        i = j + 1;
    }
    return parts.join(u',');
}

// For options that parseOptions has accepted: these things are odd but do not stop the run. The
// last two checks concern polling only.
QStringList startWarnings(const RecordOptions &o)
{
    QStringList warnings;
    // Said, not refused: a file shared on purpose with a group still works.
    if (o.mqtt && !o.mqtt->passwordFile.isEmpty() && historian::readableByOthers(o.mqtt->passwordFile))
        warnings << QStringLiteral("--mqtt-password-file %1 can be read by other users; chmod 600 it").arg(o.mqtt->passwordFile);
    for (const QString &text : o.alarms) {
        QString error;
        // Parsed again because only the text was kept. Accepted options have already passed this
        // same check, so the skip below is just a guard against reading an empty result.
        const auto option = monitor::parseAlarmOption(text, &error, alarmLevelBound(o));
        if (!option)
            continue;
        if (!option->oddity.isEmpty())
            warnings << QStringLiteral("--alarm ") + option->oddity;
        // Such a rule is valid but can never fire in this run. A rule without an address applies
        // to every sensor and needs no check.
        if (option->address && !o.addresses.contains(*option->address))
            warnings << QStringLiteral("--alarm \"%1\": address %2 is not recorded by this run (--address %3)")
                            .arg(text)
                            .arg(*option->address)
                            .arg(addressListText(o.addresses));
    }
    if (!o.polling)
        return warnings;
    if (o.speedGiven)
        warnings << QStringLiteral("--speed is not used while polling: each sensor is asked for one reading in turn");
    // A round in which every sensor stays silent waits out every reply time-out.
    const qint64 roundMs = qint64(o.addresses.size()) * o.replyTimeoutMs;
    // With 12 sensors at 100 ms a silent round takes 1200 ms, over an interval of 1000, and the
    // text says 1.2 s; with 8 it is 800 ms and nothing is said. An interval of 0 asks for rounds
    // without a pause, so there is nothing to warn about.
    if (o.intervalMs > 0 && roundMs > o.intervalMs)
        warnings << QStringLiteral("a round of %1 sensors can take up to %2 s (%1 x --reply-timeout-ms %3), longer than "
                                   "--interval-ms %4: rounds then follow one another without a pause")
                        .arg(o.addresses.size())
                        .arg(double(roundMs) / 1000.0, 0, 'f', 1)
                        .arg(o.replyTimeoutMs)
                        .arg(o.intervalMs);
    return warnings;
}

// Ranges and defaults are written out by hand here: a change to a setter's limits or to a default
// needs the same change in this text.
QString helpText()
{
    // Fills %1 to %6 in a single arg call, so a percent sign inside one of these texts is not
    // taken for a place. Their order in that call must match the numbers. %2 and %4 are followed
    // directly by the next option's line, so those texts have to end with a line break of their
    // own.
    const HelpPlaces places = helpPlaces();
    return QStringLiteral(
        "Usage: tilt-record [options]\n"
        "\n"
        "Records the readings of tilt sensors on a serial line without a window: the console's log\n"
        "lines, and on request CSV rows and MQTT messages. Runs until --duration is over or until\n"
        "%1"
        "\n"
        "Line:\n"
        "%2"
        "  --address A              one sensor in continuous output (default 2)\n"
        "  --address LIST           several sensors polled in turn: 1,2,3 or 1-8 or 1-3,7\n"
        "  --poll                   poll a single --address instead of continuous output\n"
        "  --modbus FILE            the line is a Modbus RTU line: its settings and sensors (slave\n"
        "                           addresses, registers, types, scale) from FILE; see the manual\n"
        "  --speed 1..5             speed of continuous output (default 5)\n"
        "  --reply-timeout-ms MS    polling: how long each sensor's reply is awaited (default 100)\n"
        "  --interval-ms MS         polling: a round of all sensors starts this often (default 1000;\n"
        "                           0: the next round at once)\n"
        "  --no-wait                exit 1 when the port is missing at start instead of waiting\n"
        "\n"
        "Run:\n"
        "  --duration S             stop after S seconds\n"
        "  --quiet                  no progress lines; errors and the summary line still go to stderr\n"
        "\n"
        "Log (GBK, the console's record lines):\n"
        "  --log-dir DIR            folder of the log files (default: %3)\n"
        "  --rotate daily|hourly|none  the next file at local midnight, at every hour, or never\n"
        "                           (default daily); record numbers go on across the files\n"
        "\n"
        "CSV:\n"
        "  --csv FILE|-             the trend window's CSV rows, appended to FILE or to stdout\n"
        "\n"
        "MQTT:\n"
        "%4"
        "  --mqtt-user NAME         user name; the password comes from the environment variable\n"
        "                           TILT_MQTT_PASSWORD or the first line of --mqtt-password-file FILE\n"
        "  --mqtt-client-id ID      client id (default: tilt-record-<host>-<pid>)\n"
        "  --topic-prefix P         readings on P/<address>/reading, status on P/status (default tilt)\n"
        "  --qos 0|1|2              (default 1)\n"
        "  --mqtt-queue N           readings held while the broker is away (default 100000); later\n"
        "                           ones are dropped and counted\n"
        "  --mqtt-format json|influx  the payload as JSON (default) or as a line of the line protocol,\n"
        "                           as --influx writes it\n"
        "\n"
        "Database (the line protocol over HTTP):\n"
        "  --influx URL             http://host:8086/write?db=NAME (1.x) or\n"
        "                           http://host:8086/api/v2/write?org=ORG&bucket=BUCKET (2.x); 1.x\n"
        "                           credentials from TILT_INFLUX_USER and TILT_INFLUX_PASSWORD, the 2.x\n"
        "                           token from TILT_INFLUX_TOKEN, or from --influx-auth-file\n"
        "  --influx-auth-file FILE  1.x: the user on the first line, the password on the second;\n"
        "                           2.x: the token on the first line (%5)\n"
        "  --influx-cafile FILE     https: the CA certificates (PEM) that sign the server's\n"
        "                           (default: the system's)\n"
        "  --influx-tags K=V,...    tags of every line besides host, line and address, e.g. site=A\n"
        "  --influx-gzip            send the requests gzip-compressed\n"
        "  --spool DIR              where readings wait on disk while the database is away (default:\n"
        "                           tilt-record-spool in the log folder); sent first at the next start\n"
        "  --spool-max SIZE         the spool's bound, e.g. 500M or 2G (default 1G); readings past it\n"
        "                           are dropped and counted\n"
        "\n"
        "Alarms (rules on the change from each sensor's reference, or on the angles as measured):\n"
        "  --monitor FILE           the monitoring settings (default: the console's %6):\n"
        "                           references, rules, silence time\n"
        "  --alarm [ADDR@]AXIS:WARN:ALARM[:DELAY_S]  a warning and an alarm level in degrees on AXIS\n"
        "                           (x, y or tilt), held DELAY_S seconds (default 5) before it is\n"
        "                           raised or cleared; for ADDR only, else for every address;\n"
        "                           repeatable, e.g. --alarm x:1:2:0\n"
        "  --on-alarm PROGRAM       run PROGRAM (by path, no shell, no arguments) for every event,\n"
        "                           the event in TILT_LINE, TILT_ADDRESS, TILT_EVENT, TILT_STATE,\n"
        "                           TILT_RULE, TILT_VALUE, TILT_LEVEL and TILT_TIME\n"
        "  --on-alarm-timeout S     a run of PROGRAM is killed after S seconds (default 30)\n"
        "  Events go to tilt-events-<date>.csv in the log folder and, with --mqtt, retained to\n"
        "  P/<address>/alarm.\n"
        "\n"
        "  --help, --version\n"
        "\n"
        "A value that starts with -- is written with =, e.g. --csv=--odd-name.csv.\n"
        "\n"
        "Exit status: 0 at the end of the run; 1 when the log or spool folder cannot be written, the\n"
        "spool is another recorder's or, with --no-wait, the port is missing; 2 on bad options.\n")
        .arg(places.stopping, places.port, places.logDir, places.mqtt, places.secretFile, places.monitor);
}

} // namespace tilt::record
