/*
 * Polls the sensors of a Modbus line one request at a time and turns their registers into
 * readings. startRound() sets the position to the first sensor, sendNext() writes a request once
 * the line is free, and onFrame() or onReplyTimeout() passes the result to endRead(). That goes on
 * to the sensor's next read or closes the turn through endTurn(), which reports it and calls
 * sendNext() again. m_waiting marks a request that is out, and m_sensor equal to the number of
 * sensors means that no round is going.
 */
#include "record/modbuspoller.h"

#include "readings/clock.h"
#include "serial/seriallink.h"

#include <cmath>
#include <limits>

namespace tilt::record {

namespace {

// Degrees as millionths, when they fit what a reading holds.
bool toMicro(double degrees, std::int32_t &out)
{
    // Rounded to the nearest millionth: 12.3456789 degrees becomes 12345679. The range is checked
    // before the cast, since converting a double that does not fit an int32 is undefined; on
    // failure `out` is left as it was.
    const double micro = std::round(degrees * 1e6);
    if (!std::isfinite(micro) || micro < double(std::numeric_limits<std::int32_t>::min())
        || micro > double(std::numeric_limits<std::int32_t>::max()))
        return false;
    out = std::int32_t(micro);
    return true;
}

QString readText(const modbus::Read &r)
{
    const QString kind = r.kind == modbus::Function::ReadInput ? QStringLiteral("input") : QStringLiteral("holding");
    // The range is inclusive: start 10 and count 4 read as "registers 10-13".
    return r.count == 1 ? QStringLiteral("%1 register %2").arg(kind).arg(r.start)
                        : QStringLiteral("%1 registers %2-%3").arg(kind).arg(r.start).arg(r.start + r.count - 1);
}

// The value `field` names, from the reads that hold it.
double valueOf(const modbus::RegisterField &field, const std::vector<modbus::Read> &reads,
               const std::vector<std::vector<std::uint16_t>> &registers)
{
    // reads[i] and registers[i] belong together, and a field has to lie whole within one read. For
    // a read of 4 registers from 10, a field of 2 at 12 passes (14 <= 14) and is decoded from
    // offset 2. A field that no read holds gives NaN, which the callers reject as not finite.
    for (std::size_t i = 0; i < reads.size(); ++i) {
        const modbus::Read &r = reads[i];
        if (r.kind == field.kind && field.address >= r.start && field.address + field.registers() <= r.start + r.count)
            return modbus::decodeValue(field, std::span(registers[i]).subspan(field.address - r.start, std::size_t(field.registers())));
    }
    return std::numeric_limits<double>::quiet_NaN();
}

} // namespace

ModbusPoller::ModbusPoller(SerialLink &link, LineReceiver &receiver, modbus::LineMap map, int replyTimeoutMs, int intervalMs,
                           QObject *parent)
    : QObject(parent), m_link(link), m_map(std::move(map)), m_replyTimeoutMs(replyTimeoutMs), m_intervalMs(intervalMs)
{
    m_round.setTimerType(Qt::PreciseTimer);
    connect(&m_round, &QTimer::timeout, this, &ModbusPoller::startRound);
    m_gap.setSingleShot(true);
    m_gap.setTimerType(Qt::PreciseTimer);
    connect(&m_gap, &QTimer::timeout, this, &ModbusPoller::sendNext);
    m_replyTimer.setSingleShot(true);
    m_replyTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_replyTimer, &QTimer::timeout, this, &ModbusPoller::onReplyTimeout);
    connect(&receiver, &LineReceiver::frameReceived, this, &ModbusPoller::onFrame);
    connect(&receiver, &LineReceiver::blockDropped, this, &ModbusPoller::onDropped);
}

// m_lineFreeNs is set from this clock or from a frame's monoNs and compared with this one, so both
// must count from the same origin.
std::int64_t ModbusPoller::nowNs() const
{
    return monotonicNowNs();
}

void ModbusPoller::start()
{
    m_running = true;
    m_waiting = false;
    m_roundDue = false;
    // Past the last sensor, so that startRound() sees no round going and begins one instead of
    // marking it due. It also clears what a turn cut off by stop() left behind.
    m_sensor = m_map.sensors.size();
    m_lineFreeNs = nowNs() + m_map.timing.frameGapNs();
    // With an interval of 0 the round timer stays off, and endTurn() begins the next round itself.
    if (m_intervalMs > 0)
        m_round.start(m_intervalMs);
    startRound();
}

void ModbusPoller::stop()
{
    m_running = false;
    m_waiting = false;
    m_round.stop();
    m_gap.stop();
    m_replyTimer.stop();
}

void ModbusPoller::finishRead(std::function<void()> done)
{
    m_readFinished = std::move(done);
    // With a request out, the end of its read leads back to sendNext(), which then runs `done`.
    if (!m_running || !m_waiting)
        sendNext();
}

void ModbusPoller::startRound()
{
    if (!m_running)
        return;
    // The flag holds one round however many ticks pass meanwhile, so a slow line does not pile up
    // rounds.
    if (m_sensor < m_map.sensors.size()) {
        // The last round is still going: the next starts as soon as it is over.
        m_roundDue = true;
        return;
    }
    m_sensor = 0;
    m_read = 0;
    m_registers.clear();
    sendNext();
}

void ModbusPoller::sendNext()
{
    if (m_readFinished && !(m_running && m_waiting)) {
        // Taken out of the member before the call, so that a `done` that comes back into the
        // poller does not run twice.
        const std::function<void()> done = std::move(m_readFinished);
        m_readFinished = nullptr;
        stop();
        done();
        return;
    }
    if (!m_running || m_waiting || m_sensor >= m_map.sensors.size())
        return;
    const std::int64_t now = nowNs();
    // With 1.2 ms left the timer is set to 2 ms. It calls sendNext() again, which looks at the
    // clock anew.
    if (now < m_lineFreeNs) {
        // Timers count whole milliseconds: the wait is rounded up, never cut.
        m_gap.start(int((m_lineFreeNs - now + 999'999) / 1'000'000));
        return;
    }
    const modbus::SensorMap &s = m_map.sensors[m_sensor];
    const modbus::Read &r = s.reads[m_read];
    const std::vector<std::uint8_t> request = modbus::readRequest(s.address, r.kind, r.start, r.count);
    m_reply.expect(s.address, r.kind, r.count);
    m_waiting = true;
    m_cutShort = false;
    if (!m_link.write(QByteArray(reinterpret_cast<const char *>(request.data()), qsizetype(request.size())))) {
        // The port is failing: its loss ends the rounds.
        m_waiting = false;
        return;
    }
    // The reply timeout runs from the request's last byte on the wire.
    const std::int64_t onWireNs = std::int64_t(request.size()) * m_map.timing.charNs();
    // Rounded up as well: at 1,145,833 ns a character, a request of 8 bytes takes 9,166,664 ns and
    // adds 10 ms to the reply timeout.
    m_replyTimer.start(int((onWireNs + 999'999) / 1'000'000) + m_replyTimeoutMs);
}

void ModbusPoller::onFrame(const ReceivedFrame &frame)
{
    if (!m_running || !m_waiting) {
        // A reply after its read's time (a slow slave's), or noise: nobody's.
        m_strayBytes += frame.bytes.size();
        return;
    }
    m_last = frame;
    const auto *bytes = reinterpret_cast<const std::uint8_t *>(frame.bytes.constData());
    auto state = m_reply.feed(std::span(bytes, std::size_t(frame.bytes.size())));
    // A failed checksum overrides whatever the assembler made of the bytes.
    if (!frame.sound)
        state = modbus::ReplyAssembler::State::Damaged;
    else if (state == modbus::ReplyAssembler::State::Waiting)
        state = modbus::ReplyAssembler::State::Mismatch; // whole, yet shorter than the reply asked for
    if (state == modbus::ReplyAssembler::State::Mismatch) {
        // Another slave's reply, or a late one to an earlier read: the asked sensor's own may
        // still come, so the turn goes on to its reply or its timeout.
        ++m_wrongReplies;
        const modbus::SensorMap &s = m_map.sensors[m_sensor];
        const modbus::Read &r = s.reads[m_read];
        sayOnce(QStringLiteral("mismatch %1").arg(s.address),
                QStringLiteral("Modbus sensor %1: a sound frame that is not the reply to the read of %2 came in its turn")
                    .arg(s.address)
                    .arg(readText(r)));
        // Starts the assembler afresh, so that the foreign frame's bytes do not mix with the reply
        // still to come. The reply timer keeps running from the request, and wrong frames do not
        // prolong the turn.
        m_reply.expect(s.address, r.kind, r.count);
        return;
    }
    m_replyTimer.stop();
    endRead(state, frame.monoNs);
}

// Dropped bytes do not end the read: a whole reply may still follow. They decide what the timeout
// means, Damaged instead of NoAnswer.
void ModbusPoller::onDropped(qint64 size, qint64)
{
    m_strayBytes += size;
    if (m_waiting)
        m_cutShort = true;
}

void ModbusPoller::onReplyTimeout()
{
    if (!m_running || !m_waiting)
        return;
    endRead(modbus::ReplyAssembler::State::Waiting, nowNs());
}

void ModbusPoller::endRead(modbus::ReplyAssembler::State state, std::int64_t silentFromNs)
{
    using State = modbus::ReplyAssembler::State;
    m_waiting = false;
    // The line is silent from the reply's last byte (or the timeout) on: the next request keeps
    // the frame gap and the turnaround after it.
    m_lineFreeNs = silentFromNs + m_map.timing.frameGapNs() + std::int64_t(m_map.turnaroundMs) * 1'000'000;
    const modbus::SensorMap &s = m_map.sensors[m_sensor];
    const modbus::Read &r = s.reads[m_read];
    const QString who = QStringLiteral("Modbus sensor %1").arg(s.address);
    switch (state) {
    case State::Registers:
        m_registers.push_back(m_reply.registers());
        // The same sensor's next read; its turn ends after the last one.
        if (++m_read < s.reads.size()) {
            sendNext();
            return;
        }
        break;
    case State::Waiting:
        if (!m_cutShort) {
            endTurn(Outcome::NoAnswer);
        } else {
            sayOnce(who + QStringLiteral(" cut"), QStringLiteral("%1: a reply to the read of %2 was cut short (counted as damaged)")
                                                       .arg(who, readText(r)));
            endTurn(Outcome::Damaged);
        }
        return;
    case State::Damaged:
        endTurn(Outcome::Damaged);
        return;
    case State::Mismatch:
        break; // never ends a read (onFrame)
    case State::Exception: {
        const std::uint8_t code = m_reply.exceptionCode();
        const char *name = modbus::exceptionName(code);
        // The code is part of the key, so a different exception from the same sensor is said too.
        sayOnce(who + QStringLiteral(" exception %1").arg(code),
                QStringLiteral("%1 answers the read of %2 with exception %3%4")
                    .arg(who, readText(r))
                    .arg(code)
                    .arg(name ? QStringLiteral(" (%1)").arg(QString::fromLatin1(name)) : QString()));
        endTurn(Outcome::Exception);
        return;
    }
    }
    // Every read answered: the values.
    Reading reading;
    reading.address = s.address;
    reading.source = ReadingSource::Modbus;
    reading.checksumOk = true;
    const double x = valueOf(s.x, s.reads, m_registers);
    const double y = valueOf(s.y, s.reads, m_registers);
    if (!toMicro(x, reading.xMicroDeg) || !toMicro(y, reading.yMicroDeg)) {
        sayOnce(who + QStringLiteral(" value"),
                QStringLiteral("%1: its registers hold no angle (X %2, Y %3); check the map's types, orders and scale")
                    .arg(who)
                    .arg(x)
                    .arg(y));
        endTurn(Outcome::BadValue);
        return;
    }
    // A temperature that cannot be used is left out, and the angles still make a reading. The
    // bound of 2e9 lies within an int32, so the cast fits: 21.37 degrees becomes 21370.
    if (s.temperature) {
        const double t = valueOf(*s.temperature, s.reads, m_registers);
        const double milli = std::round(t * 1000);
        if (std::isfinite(milli) && std::abs(milli) < 2e9)
            reading.temperatureMilliC = std::int32_t(milli);
    }
    endTurn(Outcome::Reading, reading);
}

void ModbusPoller::endTurn(Outcome outcome, const Reading &reading)
{
    // Taken before m_sensor moves on to the next one.
    const std::uint8_t address = m_map.sensors[m_sensor].address;
    m_registers.clear();
    m_read = 0;
    ++m_sensor;
    // With an interval of 1000 ms and a round of 1300 ms, the tick at 1000 sets m_roundDue and the
    // next round begins here at 1300. Otherwise m_sensor stays past the end until the timer's next
    // tick.
    if (m_sensor >= m_map.sensors.size() && (m_roundDue || m_intervalMs == 0)) {
        m_roundDue = false;
        m_sensor = 0;
    }
    // The position is moved on before the callback, so that it may call stop() or finishRead();
    // the sendNext() after it then finds the poller stopped and sends nothing.
    if (onTurn)
        onTurn(address, outcome, reading, m_last);
    sendNext();
}

void ModbusPoller::sayOnce(const QString &key, const QString &text)
{
    // The key is kept even when onNote is not set, and start() does not clear the set: a problem
    // is said once in the poller's life, not once per opening of the port.
    if (m_said.insert(key).second && onNote)
        onNote(text);
}

} // namespace tilt::record
