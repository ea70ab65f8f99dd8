#include "record/recorder.h"

#include "base/places.h"
#include "protocol/commandtable.h"
#include "protocol/frames.h"
#include "protocol/measurement.h"
#include "readings/clock.h"
#include "historian/lineprotocol.h"
#include "record/alarms.h"
#include "record/influxoutput.h"
#include "record/modbuspoller.h"
#include "modbus/rtuframing.h"
#include "record/mqttsink.h"
#include "record/terminal.h"
#include "record/progressline.h"
#include "serial/portlock.h"
#include "serial/portmap.h"

#include <QDateTime>
#include <QEventLoop>
#include <QDir>
#include <QFileInfo>
#include <QCoreApplication>
#include <QLocale>
#include <QSysInfo>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>

namespace tilt::record {

namespace {

// The port is tried again after 0.5 s, then twice as long each time up to 5 s.
constexpr int kFirstRetryMs = 500;
constexpr int kLastRetryMs = 5000;
constexpr int kProgressEveryMs = 10000;
constexpr int kTtyProgressEveryMs = 1000;
// How long the end of the run waits for the broker to take the readings still waiting.
constexpr int kMqttDrainMs = 5000;
constexpr int kMqttDrainAwayMs = 1000;
// How long the end of the run waits for the CSV file or pipe to take the rows still waiting.
constexpr int kCsvDrainMs = 5000;
// How long the end of the run waits for the database; what it has not taken goes to the spool.
constexpr int kInfluxDrainMs = 5000;
// How long the end of the run waits for the --on-alarm runs going and queued.
constexpr int kOnAlarmDrainMs = 5000;

// True while a progress line is kept up to date on the terminal: a note first clears it.
bool g_progressLine = false;

void note(const QString &text)
{
    std::fprintf(stderr, "%stilt-record: %s\n", g_progressLine ? "\r\033[K" : "", qPrintable(text));
}

// Continuous output that stays silent this long while the port is open (a sensor that lost
// power and came back, say) gets its commands again: 10 periods at the slowest speed.
constexpr int kSilenceMs = 5000;

QByteArray toBytes(const CommandFrame &frame)
{
    return QByteArray(reinterpret_cast<const char *>(frame.data()), qsizetype(frame.size()));
}

} // namespace

Recorder::Recorder(RecordOptions options, QObject *parent)
    : QObject(parent),
      m_options(std::move(options)),
      m_receiver(m_link, m_options.modbus ? std::make_unique<modbus::RtuFraming>() : nullptr),
      m_logs(m_options.logDir.isEmpty() ? defaultLogFolder() : m_options.logDir, m_options.rotate, m_options.polling)
{
    m_path.setAddressRule([this](const Measurement &m) { return addressFor(m); });
    // A Modbus line's replies are its master's (startModbus).
    if (!m_options.modbus) {
        connect(&m_receiver, &LineReceiver::frameReceived, this, &Recorder::record);
        connect(&m_receiver, &LineReceiver::blockDropped, this, &Recorder::onDropped);
    }
    connect(&m_link, &SerialLink::lost, this, &Recorder::onLinkLost);
    m_retry.setSingleShot(true);
    connect(&m_retry, &QTimer::timeout, this, &Recorder::tryOpen);
    m_replyTimer.setSingleShot(true);
    m_replyTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_replyTimer, &QTimer::timeout, this, &Recorder::onReplyTimeout);
    m_round.setTimerType(Qt::PreciseTimer);
    connect(&m_round, &QTimer::timeout, this, &Recorder::startRound);
    connect(&m_progress, &QTimer::timeout, this, &Recorder::progress);
    m_silence.setSingleShot(true);
    connect(&m_silence, &QTimer::timeout, this, &Recorder::onSilence);
    m_duration.setSingleShot(true);
    m_duration.setTimerType(Qt::PreciseTimer);
    connect(&m_duration, &QTimer::timeout, this, &Recorder::armDuration);
}

Recorder::~Recorder() = default;

std::optional<int> Recorder::start()
{
    m_runTime.start();
    // The port first: a missing one with --no-wait leaves no file behind. Nothing is sent
    // before every output is open.
    if (m_options.portPath.isEmpty()) {
        m_link.setPortNumber(m_options.portNumber);
        // A port link there at the start is the run's port to its end, also while it is gone.
        if (const PortLookup found = lookUpPort(m_options.portNumber); found.linked)
            keepPort(found.link);
    } else {
        m_link.setDevicePath(m_options.portPath);
    }
    if (m_options.modbus)
        startModbus();
    const SerialLink::Error portError = m_link.open();
    const QString portProblem = portProblemText(portError);
    if (portError != SerialLink::Error::None && m_options.noWait) {
        note(portProblem);
        return 1;
    }

    if (!m_options.csvPath.isEmpty()) {
        m_csv = std::make_unique<CsvOutput>();
        QString error;
        if (!m_csv->open(m_options.csvPath, &error)) {
            note(QStringLiteral("--csv: cannot open %1: %2").arg(QDir::toNativeSeparators(m_options.csvPath), error));
            return 2;
        }
        m_path.addOutput(*m_csv);
    }
    const QString dir = m_options.logDir.isEmpty() ? defaultLogFolder() : m_options.logDir;
    if (!QDir().mkpath(dir)) {
        note(QStringLiteral("cannot make the log folder %1").arg(QDir::toNativeSeparators(dir)));
        return 1;
    }
    QString problem;
    if (!m_logs.begin(&problem)) {
        note(QStringLiteral("cannot write the logs: %1").arg(problem));
        return 1;
    }
    historian::LineTags tags{QSysInfo::machineHostName(), lineName(), m_options.influxTags};
    if (m_options.influx) {
        historian::InfluxConfig c = *m_options.influx;
        c.tags = tags;
        if (c.spoolDir.isEmpty())
            c.spoolDir = pathIn(dir, QStringLiteral("tilt-record-spool"));
        m_influx = std::make_unique<InfluxOutput>(c);
        QString error;
        if (!m_influx->start(&error)) {
            note(QStringLiteral("--spool: ") + error);
            return 1;
        }
        m_path.addOutput(*m_influx);
    }
    if (m_options.mqtt) {
        if (m_options.mqtt->influxFormat) {
            auto clock = std::make_shared<historian::SeriesClock>();
            m_options.mqtt->payload = [tags, clock](const Reading &r, qint64) {
                return historian::influxLine(r, tags, clock->place(r.address, r.time.toMSecsSinceEpoch()));
            };
        }
        // The client's notes are said from the loop's thread, where the progress line is kept.
        m_mqtt = std::make_unique<MqttSink>(*m_options.mqtt, [this](const QString &text) {
            QMetaObject::invokeMethod(this, [text] { note(text); }, Qt::QueuedConnection);
        });
        QString error;
        if (!m_mqtt->start(&error)) {
            note(error);
            return 2;
        }
        m_path.addOutput(*m_mqtt);
    }
    if (!startAlarms(dir))
        return 2;
    for (const QString &warning : startWarnings(m_options))
        note(QStringLiteral("warning: ") + warning);
    if (!m_options.quiet)
        note(QStringLiteral("recording %1 from %2 to %3")
                 .arg(m_modbus            ? QStringLiteral("%1 Modbus sensors of %2")
                                                .arg(m_options.addresses.size())
                                                .arg(QDir::toNativeSeparators(m_options.modbusPath))
                      : m_options.polling ? QStringLiteral("by polling")
                                          : QStringLiteral("continuous output"),
                      portError == SerialLink::Error::None ? openedPortText() : portText(),
                      QDir::toNativeSeparators(dir)));

    // The line is read from now on, also while the port is away.
    m_receiver.start();
    if (portError == SerialLink::Error::None) {
        onOpened();
    } else {
        note(portProblem + QStringLiteral("; waiting for it"));
        m_lostReported = true;
        m_awaySince.start();
        scheduleRetry();
    }

    if (m_options.durationS > 0) {
        m_endAt = QDeadlineTimer(qint64(m_options.durationS * 1000), Qt::PreciseTimer);
        armDuration();
    }
    m_tty = stderrIsTerminal();
    g_progressLine = m_tty && !m_options.quiet;
    m_progress.start(m_tty ? kTtyProgressEveryMs : 1000);
    return std::nullopt;
}

QString Recorder::portText() const
{
    return m_options.portPath.isEmpty() ? QStringLiteral("port %1").arg(m_options.portNumber) : m_options.portPath;
}

QString Recorder::openedPortText() const
{
    // The device itself, and how the name given reached it.
    const QString device = m_link.devicePath();
    if (!m_options.portPath.isEmpty())
        return device == m_options.portPath ? device : QStringLiteral("%1 (%2)").arg(device, m_options.portPath);
    if (!m_keptDevice.isEmpty())
        return QStringLiteral("%1 (port %2, the system's port number %2 when the run first opened it)").arg(device).arg(m_options.portNumber);
    const PortLookup found = lookUpPort(m_options.portNumber);
    if (found.link.isEmpty()) // a system without port links (Windows: port N is COM<N>)
        return QStringLiteral("%1 (port %2)").arg(device).arg(m_options.portNumber);
    if (found.linked)
        return QStringLiteral("%1 (port %2, linked by %3)").arg(device).arg(m_options.portNumber).arg(found.link);
    return QStringLiteral("%1 (port %2: no link %3, so the system's port number %2 of %4)")
        .arg(device)
        .arg(m_options.portNumber)
        .arg(found.link)
        .arg(found.systemPorts.size());
}

QString Recorder::portProblemText(SerialLink::Error error) const
{
    switch (error) {
    case SerialLink::Error::None:
        return {};
    case SerialLink::Error::NotFound: {
        if (!m_options.portPath.isEmpty())
            return m_options.portPath + QStringLiteral(" does not exist");
        // Where the number was looked for: the link first, then the ports the system reports.
        const PortLookup found = lookUpPort(m_options.portNumber);
        if (found.link.isEmpty())
            return QStringLiteral("%1 does not exist").arg(portText());
        if (found.linked)
            return QStringLiteral("%1 does not exist: the link %2 leads to %3, which does not exist")
                .arg(portText(), found.link, found.linkTarget);
        if (found.systemPorts.isEmpty())
            return QStringLiteral("%1 does not exist: no link %2, and the system reports no serial port")
                .arg(portText(), found.link);
        return QStringLiteral("%1 does not exist: no link %2, and the system reports %3 serial port%4 (%5)")
            .arg(portText(), found.link)
            .arg(found.systemPorts.size())
            .arg(found.systemPorts.size() == 1 ? QString() : QStringLiteral("s"))
            .arg(found.systemPorts.join(QStringLiteral(", ")));
    }
    case SerialLink::Error::InUse: {
        const QString device = m_link.devicePath();
        const QString name = device == portText() ? device : QStringLiteral("%1 (%2)").arg(portText(), device);
        return name + u' ' + inUseText(device);
    }
    case SerialLink::Error::Other:
        break;
    }
    return QStringLiteral("%1 cannot be opened").arg(portText());
}

bool Recorder::startAlarms(const QString &logDir)
{
    const QString path = m_options.monitorPath.isEmpty() ? monitor::MonitorFile::defaultPath() : m_options.monitorPath;
    const QString line = lineName();
    // A section for a sensor of this line is judged by what that sensor reports; any other by
    // what this sensor's frames carry.
    const auto ranges = [this, line](const monitor::SensorKey &key) {
        return key.line == line ? sensorRange(m_options, key.address) : monitor::SensorRange{};
    };
    const monitor::MonitorFile::Loaded loaded = monitor::MonitorFile(path, [](const QString &l) { return tilt::lineName(l); }, ranges).load();
    // A line that cannot work is left out with what it shapes, and the rest of the file holds.
    for (const QString &problem : loaded.messages())
        note(QStringLiteral("monitoring file: ") + problem);
    if (!loaded.error.isEmpty()) {
        // A file named on the command line is the operator's intent; the default one only
        // lends its rules, and recording goes on without them.
        if (!m_options.monitorPath.isEmpty())
            return false;
        note(QStringLiteral("recording goes on without the monitoring file's rules"));
    }
    bool named = false;
    QStringList otherLines;
    for (const auto &[key, sensor] : loaded.settings.sensors) {
        const QString section = monitor::sensorSection(monitor::SensorKey{sensor.written, key.address});
        if (key.line != line)
            otherLines << section;
        else if (m_options.addresses.contains(key.address))
            named = true;
        else
            note(QStringLiteral("monitoring file: %1:%2: %3 is for address %4, which this run does not record (--address %5)")
                     .arg(path)
                     .arg(sensor.line)
                     .arg(section)
                     .arg(key.address)
                     .arg(addressListText(m_options.addresses)));
    }
    if (!named && !otherLines.isEmpty())
        note(QStringLiteral("monitoring file: %1 has no section for this run's line %2 (%3 is for another line)")
                 .arg(path, line, otherLines.join(QStringLiteral(", "))));
    if (!named && m_options.alarms.isEmpty() && m_options.monitorPath.isEmpty() && m_options.onAlarm.isEmpty())
        return true;

    RecorderAlarms::Setup setup;
    setup.line = line;
    setup.addresses = m_options.addresses;
    setup.settings = loaded.settings;
    for (const QString &text : std::as_const(m_options.alarms)) {
        QString error;
        setup.alarmOptions.push_back(*monitor::parseAlarmOption(text, &error, alarmLevelBound(m_options)));
    }
    setup.eventsFolder = logDir;
    setup.onAlarm = m_options.onAlarm;
    setup.onAlarmTimeLimitMs = m_options.onAlarmTimeoutS * 1000;
    // Notes come from the runner's thread too: said from the loop's, where the progress line is.
    m_alarms = std::make_unique<RecorderAlarms>(std::move(setup), m_mqtt.get(), [this](const QString &text) {
        QMetaObject::invokeMethod(this, [text] { note(text); }, Qt::QueuedConnection);
    });
    m_path.addOutput(*m_alarms);
    m_alarms->start();
    return true;
}

void Recorder::armDuration()
{
    // A timer holds an int of milliseconds (24.8 days): a longer run wakes once a day on the
    // way to its end.
    constexpr qint64 kLongestWaitMs = 24 * 3600 * 1000;
    const qint64 leftMs = m_endAt.remainingTime();
    if (leftMs == 0) {
        stop();
        return;
    }
    m_duration.start(int(std::min(leftMs, kLongestWaitMs)));
}

void Recorder::scheduleRetry()
{
    m_retryMs = m_retryMs == 0 ? kFirstRetryMs : std::min(m_retryMs * 2, kLastRetryMs);
    m_retry.start(m_retryMs);
}

void Recorder::keepPort(const QString &link)
{
    m_keptLink = link;
    m_link.setDevicePath(link);
}

void Recorder::tryOpen()
{
    if (m_stopping)
        return;
    if (const SerialLink::Error e = m_link.open(); e != SerialLink::Error::None) {
        if (e == SerialLink::Error::NotFound && !m_keptLink.isEmpty() && !m_keptLinkGoneSaid) {
            m_keptLinkGoneSaid = true;
            note(QStringLiteral("port %1: the link %2 %3; waiting for it")
                     .arg(m_options.portNumber)
                     .arg(m_keptLink)
                     .arg(QFileInfo(m_keptLink).isSymLink() ? QStringLiteral("leads nowhere") : QStringLiteral("is gone")));
        }
        scheduleRetry();
        return;
    }
    onOpened();
}

void Recorder::onOpened()
{
    m_retryMs = 0;
    m_keptLinkGoneSaid = false;
    if (m_everOpened || m_lostReported) {
        const double gap = double(m_awaySince.elapsed()) / 1000.0;
        if (m_everOpened) {
            ++m_figures.reconnects;
            m_figures.gapSeconds += gap;
            note(QStringLiteral("%1 back after %2 s; recording goes on").arg(openedPortText()).arg(gap, 0, 'f', 1));
        } else {
            note(QStringLiteral("%1 opened").arg(openedPortText()));
        }
    }
    // A port number keeps what it reached when it first opened: its link, or without one the
    // system's port of that number then, so that a reconnect never moves to another device.
    if (!m_everOpened && m_options.portPath.isEmpty() && m_keptLink.isEmpty()) {
        const PortLookup found = lookUpPort(m_options.portNumber);
        if (found.linked) {
            keepPort(found.link);
        } else if (!found.link.isEmpty()) { // where ports have no links, port N is one device anyway
            m_keptDevice = m_link.devicePath();
            m_link.setDevicePath(m_keptDevice);
        }
    }
    m_everOpened = true;
    m_lostReported = false;
    if (m_modbus) {
        m_modbus->start();
        return;
    }
    if (!m_options.polling) {
        startOutput();
        return;
    }
    m_nextToAsk = 0;
    m_awaitingReplyFrom.reset();
    if (m_options.intervalMs > 0)
        m_round.start(m_options.intervalMs);
    startRound();
}

void Recorder::startOutput()
{
    const std::uint8_t address = m_options.addresses.value(0);
    sendCommand(*kSpeedCommands.at(std::size_t(std::clamp(m_options.speed, 1, 5) - 1)), address);
    sendCommand(command("LX_shuchu"), address);
    m_silenceFromMs = m_runTime.elapsed();
    m_silence.start(kSilenceMs);
}

void Recorder::onSilence()
{
    if (m_stopping || !m_link.isOpen())
        return;
    // Readings move the start of the silence on, not the timer: a timer started anew for every
    // reading costs more than the reading's record.
    const qint64 silentMs = m_runTime.elapsed() - m_silenceFromMs;
    if (silentMs < kSilenceMs) {
        m_silence.start(int(kSilenceMs - silentMs));
        return;
    }
    ++m_figures.restarts;
    if (!m_silenceReported)
        note(QStringLiteral("no reading for %1 s; the output commands are sent again").arg(kSilenceMs / 1000.0, 0, 'f', 1));
    m_silenceReported = true;
    startOutput();
}

void Recorder::sendCommand(const CommandSpec &command, std::uint8_t address)
{
    m_link.write(toBytes(commandFrame(address, command.code)));
}

void Recorder::onLinkLost()
{
    if (m_stopping)
        return;
    note(QStringLiteral("%1 lost (unplugged or hung up); trying again").arg(m_link.devicePath()));
    m_awaySince.start();
    if (m_modbus)
        m_modbus->stop();
    m_replyTimer.stop();
    m_round.stop();
    m_silence.stop();
    m_awaitingReplyFrom.reset();
    m_roundDue = false;
    scheduleRetry();
}

void Recorder::startModbus()
{
    const modbus::LineMap &map = *m_options.modbus;
    SerialLink::LineSettings line;
    line.baud = map.timing.baud;
    line.parity = map.timing.parity == modbus::Parity::Even  ? SerialLink::LineSettings::Parity::Even
                  : map.timing.parity == modbus::Parity::Odd ? SerialLink::LineSettings::Parity::Odd
                                                             : SerialLink::LineSettings::Parity::None;
    line.stopBits = map.timing.stopBits;
    m_link.setLineSettings(line);
    m_modbus = std::make_unique<ModbusPoller>(m_link, m_receiver, map, m_options.replyTimeoutMs, m_options.intervalMs);
    m_modbus->onNote = [](const QString &text) { note(text); };
    m_modbus->onTurn = [this](std::uint8_t address, ModbusPoller::Outcome outcome, const Reading &reading,
                              const ReceivedFrame &last) {
        using Outcome = ModbusPoller::Outcome;
        if (outcome != Outcome::NoAnswer)
            m_heardFrom[address] = true;
        switch (outcome) {
        case Outcome::Reading: {
            const ReadingPath::Arrival arrival{last.monoNs, last.wallMs};
            m_path.takeReading(reading, last.stampDate, last.stampTime, &arrival);
            ++m_figures.frames;
            break;
        }
        case Outcome::NoAnswer:
            ++m_figures.noAnswer;
            ++m_missedBy[address];
            break;
        case Outcome::Damaged:
            ++m_figures.checksumFailures;
            break;
        case Outcome::Exception:
            ++m_figures.exceptions;
            break;
        case Outcome::BadValue:
            ++m_figures.badValues;
            break;
        }
    };
}

void Recorder::startRound()
{
    if (!m_link.isOpen())
        return;
    if (m_awaitingReplyFrom || (m_nextToAsk > 0 && m_nextToAsk < m_options.addresses.size())) {
        // The last round is still going: the next starts as soon as it is over.
        m_roundDue = true;
        return;
    }
    m_nextToAsk = 0;
    askNext();
}

void Recorder::askNext()
{
    if (m_stopping || !m_link.isOpen())
        return;
    if (m_nextToAsk >= m_options.addresses.size()) {
        if (!m_roundDue && m_options.intervalMs > 0)
            return;
        // Rounds back to back: the next one from the loop, so that a long run does not nest.
        m_roundDue = false;
        m_nextToAsk = 0;
        QTimer::singleShot(0, this, &Recorder::askNext);
        return;
    }
    const std::uint8_t address = m_options.addresses[m_nextToAsk++];
    m_awaitingReplyFrom = address;
    sendCommand(command("Danci"), address);
    m_replyTimer.start(m_options.replyTimeoutMs);
}

void Recorder::onReplyTimeout()
{
    if (!m_awaitingReplyFrom)
        return;
    ++m_figures.noAnswer;
    ++m_missedBy[*m_awaitingReplyFrom];
    m_awaitingReplyFrom.reset();
    askNext();
}

void Recorder::onDropped()
{
    ++m_figures.droppedBlocks;
}

std::optional<std::uint8_t> Recorder::addressFor(const Measurement &m)
{
    // A damaged frame's address byte cannot be trusted: it is the sensor's whose turn it is
    // (or the one in continuous output); outside any turn it is no sensor's, and dropped. A
    // sound reply is its own address's, also when it comes late, in another sensor's turn.
    if (!m_options.polling)
        return m.checksumOk ? m.address : m_options.addresses.value(0);
    if (!m.checksumOk)
        return m_awaitingReplyFrom;
    if (!m_awaitingReplyFrom || *m_awaitingReplyFrom != m.address)
        ++m_figures.foreign;
    return m.address;
}

void Recorder::record(const ReceivedFrame &frame)
{
    // Frames read after stop() and before finish() are recorded as any other: the logs and
    // the outputs are open until finish() closes them.
    const auto *bytes = reinterpret_cast<const std::uint8_t *>(frame.bytes.constData());
    const ReadingPath::Arrival arrival{frame.monoNs, frame.wallMs};
    const ReadingPath::DecodedFrame &t = m_path.takeFrame(std::span<const std::uint8_t, kMeasurementFrameSize>(bytes, kMeasurementFrameSize),
                                                         frame.stampDate, frame.stampTime, &arrival);
    if (!t.recorded) {
        ++m_figures.droppedBlocks;
        return;
    }
    if (!m_options.polling) {
        m_silenceFromMs = m_runTime.elapsed();
        if (m_silenceReported)
            note(QStringLiteral("readings again"));
        m_silenceReported = false;
    }
    const Reading &reading = t.reading;
    m_heardFrom[reading.address] = true;
    ++m_figures.frames;
    if (!reading.checksumOk)
        ++m_figures.checksumFailures;

    // CSV and MQTT are outputs of the reading path: they took the reading already.

    // The asked sensor's own sound reply ends its turn; anything else (a late reply of
    // another, a damaged frame) leaves the turn to its reply or its timeout, so that the next
    // sensor is never asked while this one may still answer.
    if (m_options.polling && m_awaitingReplyFrom && reading.checksumOk && reading.address == *m_awaitingReplyFrom) {
        m_replyTimer.stop();
        m_awaitingReplyFrom.reset();
        askNext();
    }
}

int Recorder::exec()
{
    if (m_finished)
        return 0;
    QEventLoop loop;
    connect(this, &Recorder::finished, &loop, &QEventLoop::quit);
    loop.exec();
    return 0;
}

void Recorder::reopenFiles()
{
    if (m_csv)
        m_csv->reopen();
}

QString Recorder::silentText() const
{
    // The sensors behind the "no answer" count: those never heard from by address, and how often
    // each of the others missed its turn.
    QList<std::uint8_t> addresses = m_options.addresses;
    std::sort(addresses.begin(), addresses.end());
    QList<std::uint8_t> silent;
    QStringList missed;
    for (const std::uint8_t address : std::as_const(addresses)) {
        if (m_missedBy[address] == 0)
            continue;
        if (!m_heardFrom[address])
            silent.append(address);
        else
            missed << QStringLiteral("%1x%2").arg(address).arg(m_missedBy[address]);
    }
    QStringList parts;
    if (!silent.isEmpty())
        parts << QStringLiteral("silent ") + addressListText(silent);
    if (!missed.isEmpty())
        parts << QStringLiteral("missed ") + missed.join(u' ');
    return parts.isEmpty() ? QString() : QStringLiteral(" (") + parts.join(QStringLiteral("; ")) + u')';
}

QString Recorder::summaryLine() const
{
    const Figures &f = m_figures;
    // The recording's time: the end's wait for the outputs is said apart.
    const double seconds = double(m_recordedMs >= 0 ? m_recordedMs : m_runTime.elapsed()) / 1000.0;
    // A Modbus line's readings are no frames: a reply whose CRC fails gives none, and is counted.
    QString line = m_modbus ? QStringLiteral("%1 s: readings %2 (%3/s), CRC failures %4, exceptions %5, bad values %6, "
                                             "stray bytes %7")
                                  .arg(seconds, 0, 'f', 1)
                                  .arg(f.frames)
                                  .arg(seconds > 0 ? double(f.frames) / seconds : 0.0, 0, 'f', 1)
                                  .arg(f.checksumFailures)
                                  .arg(f.exceptions)
                                  .arg(f.badValues)
                                  .arg(m_modbus->strayBytes())
                            : QStringLiteral("%1 s: frames %2 (%3/s), checksum failures %4, dropped blocks %5")
                                  .arg(seconds, 0, 'f', 1)
                                  .arg(f.frames)
                                  .arg(seconds > 0 ? double(f.frames) / seconds : 0.0, 0, 'f', 1)
                                  .arg(f.checksumFailures)
                                  .arg(f.droppedBlocks);
    line += QStringLiteral(", reconnects %1 (gap %2 s)").arg(f.reconnects).arg(f.gapSeconds, 0, 'f', 1);
    if (m_modbus)
        line += QStringLiteral(", no answer %1%2, wrong replies %3").arg(f.noAnswer).arg(silentText()).arg(m_modbus->wrongReplies());
    else if (m_options.polling)
        line += QStringLiteral(", no answer %1%2, foreign %3").arg(f.noAnswer).arg(silentText()).arg(f.foreign);
    else if (f.restarts > 0)
        line += QStringLiteral(", output restarted %1").arg(f.restarts);
    line += QStringLiteral(", log waiting %1, spilled %2, dropped %3").arg(m_logs.waiting()).arg(m_logs.spilled()).arg(m_logs.dropped());
    // Every reading an output took is in one of its counts.
    if (m_csv) {
        const OutputCounts c = m_csv->counts();
        line += QStringLiteral(", csv rows %1, waiting %2, csv failures %3").arg(c.written).arg(c.held).arg(c.dropped);
    }
    if (m_mqtt) {
        const OutputCounts c = m_mqtt->counts();
        line += QStringLiteral(", messages sent %1, queued %2, dropped %3").arg(c.written).arg(c.held).arg(c.dropped);
    }
    if (m_influx) {
        // The spool's lines of this run are spilled; the spool may hold an earlier run's too.
        const OutputCounts c = m_influx->counts();
        line += QStringLiteral(", database written %1, held %2, spilled %3 (spool %4), dropped %5, rejected %6")
                    .arg(c.written)
                    .arg(c.held)
                    .arg(c.spilled)
                    .arg(m_influx->figures().spooled)
                    .arg(c.dropped - c.refused)
                    .arg(c.refused);
    }
    if (m_alarms)
        line += QStringLiteral(", ") + m_alarms->summaryText();
    return line;
}

QString Recorder::lineName() const
{
    return m_options.portPath.isEmpty() ? tilt::lineName(m_options.portNumber) : tilt::lineName(m_options.portPath);
}

void Recorder::sayInfluxNotes()
{
    if (m_influx)
        for (const QString &n : m_influx->takeNotes())
            note(n);
}

void Recorder::sayOutputProblems()
{
    // Each output's problem once, when it changes; the MQTT output's notes come
    // on their own.
    if (m_csv) {
        const QString problem = m_csv->counts().problem;
        if (problem != m_csvProblem && !problem.isEmpty())
            note(problem);
        m_csvProblem = problem;
    }
}

void Recorder::progress()
{
    sayOutputProblems();
    sayInfluxNotes();
    // The log's writer tries again on its own; here its state is only reported.
    if (m_logs.writeFailing() && !m_logFailingSaid) {
        m_logFailingSaid = true;
        note(QStringLiteral("cannot write the log in %1; records are held and written when it can be written again")
                 .arg(QDir::toNativeSeparators(m_options.logDir.isEmpty() ? defaultLogFolder() : m_options.logDir)));
    }
    for (const QString &path : m_logs.rescuePaths()) {
        if (m_rescueReported.contains(path))
            continue;
        m_rescueReported.append(path);
        note(QStringLiteral("the log holds %1 records in memory; older ones go to %2, in order")
                 .arg(MeasurementLog::kDefaultHoldLimit)
                 .arg(QDir::toNativeSeparators(path)));
    }
    if (!m_logs.writeFailing() && m_logFailingSaid && m_logs.waiting() == 0) {
        m_logFailingSaid = false;
        note(QStringLiteral("the log is written again; every held record is in it"));
    }
    if (m_options.quiet || m_stopping)
        return;
    const qint64 now = m_runTime.elapsed();
    if (m_tty) {
        // One line rewritten in place: a line longer than the terminal is wide would wrap, and
        // the pieces of every rewrite would pile up below each other.
        // The alarm state stays in view when the figures before it are left off.
        const QString line = fitToColumns(QStringLiteral("tilt-record: ") + summaryLine(), terminalColumns(),
                                          m_alarms ? QStringLiteral("alarm events ") : QString());
        std::fprintf(stderr, "\r%s\033[K", qPrintable(line));
        std::fflush(stderr);
        return;
    }
    // The timer's ticks may fall just short of the 10 s mark: half a tick's leeway.
    if (now - m_lastProgressMs < kProgressEveryMs - 500)
        return;
    m_lastProgressMs = now;
    note(summaryLine());
}

void Recorder::stop()
{
    if (m_stopping)
        return;
    m_stopping = true;
    m_recordedMs = m_runTime.elapsed();
    // A Modbus read on its way has its reply or its time-out first: what the sensor answered
    // is recorded, not counted as stray bytes with its request unaccounted.
    if (m_modbus) {
        m_modbus->finishRead([this] { QTimer::singleShot(0, this, &Recorder::finish); });
        return;
    }
    // Whatever runs now (a record being written) finishes first.
    QTimer::singleShot(0, this, &Recorder::finish);
}

void Recorder::finish()
{
    if (m_recordedMs < 0)
        m_recordedMs = m_runTime.elapsed();
    // What reached the port before the end is recorded: the close reads it, the receiver
    // hands it out before the logs close.
    m_link.close();
    m_receiver.takeWaiting();
    m_progress.stop();
    m_silence.stop();
    m_duration.stop();
    m_retry.stop();
    m_round.stop();
    m_replyTimer.stop();
    if (m_modbus)
        m_modbus->stop();
    const LogFiles::Closed closed = m_logs.close();
    if (m_alarms) {
        // Before the broker's end: the last states go out with the readings.
        m_path.removeOutput(*m_alarms);
        m_alarms->finish(kOnAlarmDrainMs);
    }
    if (m_csv)
        m_csv->finish(kCsvDrainMs);
    if (m_mqtt) {
        const qint64 droppedBefore = m_mqtt->counts().dropped;
        m_mqtt->finish(m_mqtt->connected() ? kMqttDrainMs : kMqttDrainAwayMs);
        QCoreApplication::sendPostedEvents(this, QEvent::MetaCall); // the client's last notes
        if (const OutputCounts c = m_mqtt->counts(); c.dropped > droppedBefore)
            note(c.problem); // what the end could not deliver
    }
    if (m_influx) {
        m_influx->finish(kInfluxDrainMs);
        sayInfluxNotes();
    }
    sayOutputProblems();
    m_link.close();
    if (g_progressLine)
        std::fputs("\r\033[K", stderr);
    g_progressLine = false;
    const double endSeconds = double(m_runTime.elapsed() - m_recordedMs) / 1000.0;
    note(QStringLiteral("stopped after ") + summaryLine()
         + (endSeconds >= 0.1 ? QStringLiteral("; the outputs' end took %1 s").arg(endSeconds, 0, 'f', 1) : QString()));
    if (closed.unwritten + closed.spilled > 0)
        note(QStringLiteral("%1 records could not be written to the log; %2")
                 .arg(closed.unwritten + closed.spilled)
                 .arg(closed.rescuePaths.isEmpty() ? QStringLiteral("no folder took them")
                                                   : QStringLiteral("they are in ") + QDir::toNativeSeparators(closed.rescuePaths.join(QStringLiteral(", ")))));
    m_finished = true;
    emit finished(0);
}

} // namespace tilt::record
