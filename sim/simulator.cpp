#include "sim/simulator.h"

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "sim/link.h"

namespace tilt::sim {

namespace {

constexpr std::int64_t kNsPerSecond = 1'000'000'000;
constexpr std::int64_t kNsPerMs = 1'000'000;

// 9600 baud with a start bit, eight data bits and a stop bit: 1.0417 ms a byte. Offsets are
// taken from a piece's first byte, so they stay exact however long the piece.
constexpr std::int64_t kBitsPerByte = 10;
constexpr std::int64_t kBaud = 9600;
constexpr std::int64_t byteOffsetNs(std::size_t i)
{
    return std::int64_t(i) * kBitsPerByte * kNsPerSecond / kBaud;
}

// The most silence left between frames out of turn (the frame after a split, one after a burst):
// what a slow speed's period would leave, up to this.
constexpr std::int64_t kGuardGapNs = 9 * kNsPerMs;
// The single-output command, which a sensor answers with one frame.
constexpr std::uint8_t kSingleOutputCode = 0xA0;

// While no one has the port open the master reports POLLHUP on every poll at once, so a closed
// line is looked at on a timer instead of being waited on.
constexpr std::int64_t kClosedLookNs = 20 * kNsPerMs;

constexpr std::int64_t kStatsEveryNs = 100 * kNsPerMs;

// A pty drops whatever the far end has not read yet when the master closes, and a real line
// delivers the last frame before it goes dead. The console reads within a few ms of arrival;
// this long leaves it time for that on a loaded machine.
constexpr std::int64_t kHangUpLingerNs = 200 * kNsPerMs;

std::int64_t monoNs()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t(ts.tv_sec) * kNsPerSecond + ts.tv_nsec;
}

timespec toTimespec(std::int64_t ns)
{
    timespec ts{};
    ts.tv_sec = time_t(ns / kNsPerSecond);
    ts.tv_nsec = long(ns % kNsPerSecond);
    return ts;
}

std::string hex(std::span<const std::uint8_t> bytes)
{
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string s;
    for (std::uint8_t b : bytes) {
        if (!s.empty())
            s += ' ';
        s += kDigits[b >> 4];
        s += kDigits[b & 0x0F];
    }
    return s;
}

std::uint64_t frameMarks(const Piece &p, std::size_t from)
{
    return std::uint64_t(std::count_if(p.marks.begin() + std::ptrdiff_t(from), p.marks.end(),
                                       [](const Mark &m) { return isFrame(m.kind); }));
}

std::uint64_t frameMarks(const Transmission &tx, std::size_t fromPiece = 0)
{
    std::uint64_t n = 0;
    for (std::size_t i = fromPiece; i < tx.size(); ++i)
        n += frameMarks(tx[i], 0);
    return n;
}

void complain(const std::string &text)
{
    std::fprintf(stderr, "tilt-sensor-sim: %s\n", text.c_str());
}

} // namespace

Simulator::Simulator(const SimOptions &options)
    : m_options(options), m_faults(options)
{
    if (options.modbus) {
        // The line's 3.5 characters at 9600 8N1; the faults from a stream of their own.
        m_rtu.emplace(byteOffsetNs(7) / 2);
        m_rtuFaults = Random(options.seed ^ 0x6d6f646275730000ull);
    }
    std::vector<std::uint8_t> addresses = options.addresses;
    if (addresses.empty())
        addresses.push_back(options.address);
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        const std::uint8_t a = addresses[i];
        // Each sensor has noise of its own and leans a little more than the one before it.
        const Angles tilt{0.5 * double(i), -0.25 * double(i)};
        Sensor s{SensorModel({a, options.seed + i, options.angles}, tilt), false, std::nullopt, 0};
        s.silent = std::find(options.silentAddresses.begin(), options.silentAddresses.end(), a)
            != options.silentAddresses.end();
        for (const auto &[from, to] : options.replyAddresses)
            if (from == a)
                s.replyAddress = to;
        m_sensors.push_back(std::move(s));
    }
}

Simulator::~Simulator()
{
    if (m_traceFd >= 0)
        ::close(m_traceFd);
    if (m_master >= 0)
        ::close(m_master);
    if (m_linkMade)
        removeLinkTo(m_options.linkPath, m_slavePath);
}

int Simulator::open()
{
    const int fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[256] = {};
    if (fd < 0 || ::grantpt(fd) != 0 || ::unlockpt(fd) != 0 || ::ptsname_r(fd, name, sizeof name) != 0) {
        complain(std::string("cannot make a pseudo-terminal: ") + std::strerror(errno));
        if (fd >= 0)
            ::close(fd);
        return 1;
    }
    m_master = fd;
    m_slavePath = name;
    // Raw before anyone can open the slave: the line discipline must neither echo the commands
    // back nor translate bytes of the frames (0x0D, 0x0A, 0x11 and 0x13 all occur in them).
    termios tio{};
    if (::tcgetattr(fd, &tio) == 0) {
        ::cfmakeraw(&tio);
        ::cfsetispeed(&tio, B9600);
        ::cfsetospeed(&tio, B9600);
        ::tcsetattr(fd, TCSANOW, &tio);
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    // The master reports POLLHUP only once a slave has been opened and closed again. One open
    // and close of our own sets it, so that the console's open shows as the POLLHUP going away.
    if (const int s = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC); s >= 0)
        ::close(s);

    if (!m_options.linkPath.empty()) {
        const LinkResult r = makeLink(m_options.linkPath, m_slavePath);
        if (r.exitCode != 0) {
            complain(r.message);
            return r.exitCode;
        }
        m_linkMade = true;
    }
    if (!m_options.tracePath.empty()) {
        m_traceFd = ::open(m_options.tracePath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (m_traceFd < 0) {
            complain("--trace: cannot open " + m_options.tracePath + ": " + std::strerror(errno));
            return 1;
        }
        const std::string header = traceHeader();
        if (::write(m_traceFd, header.data(), header.size()) < 0)
            complain("--trace: cannot write " + m_options.tracePath + ": " + std::strerror(errno));
    }
    return 0;
}

double Simulator::seconds(std::int64_t ns) const
{
    return double(ns - m_startNs) / double(kNsPerSecond);
}

void Simulator::log(std::int64_t ns, const std::string &text) const
{
    if (m_options.verbose)
        std::fprintf(stderr, "tilt-sensor-sim: %.6f %s\n", double(ns) / double(kNsPerSecond), text.c_str());
}

void Simulator::run(const volatile std::sig_atomic_t &stop, const sigset_t &waitMask)
{
    m_startNs = monoNs();
    if (m_options.usbLatencyMs)
        m_usb.emplace(std::int64_t(*m_options.usbLatencyMs) * kNsPerMs, m_startNs);
    writeStats(m_startNs, true);
    const std::int64_t idleNs = std::int64_t(m_options.idleExitSeconds * double(kNsPerSecond));
    while (!stop) {
        const std::int64_t now = monoNs();
        lookAtLine(now);
        if (m_idleOver)
            break;
        if (m_hangUpAtNs && now >= *m_hangUpAtNs)
            hangUp(now);
        planStream(now);
        pump(now);
        deliverUsb(monoNs());
        if (m_statsDirty && now - m_statsWrittenNs >= kStatsEveryNs)
            writeStats(now, true);

        std::optional<std::int64_t> deadline = pumpDeadline(now);
        const auto earliest = [&deadline](std::int64_t t) {
            if (!deadline || t < *deadline)
                deadline = t;
        };
        if (!m_active && m_queue.empty())
            for (const Sensor &s : m_sensors)
                if (s.model.streaming())
                    earliest(s.nextStreamNs);
        if (m_statsDirty)
            earliest(m_statsWrittenNs + kStatsEveryNs);
        if (m_master >= 0 && !m_slaveOpen)
            earliest(now + kClosedLookNs);
        if (m_hangUpAtNs)
            earliest(*m_hangUpAtNs);
        if (m_usb && m_usb->deadline())
            earliest(*m_usb->deadline());
        if (idleNs > 0 && m_everOpened && !m_slaveOpen)
            earliest(m_closedSinceNs + idleNs + 1);

        pollfd fds[1]{};
        nfds_t count = 0;
        if (m_master >= 0 && m_slaveOpen)
            fds[count++] = {m_master, POLLIN, 0};
        timespec wait{};
        if (deadline)
            wait = toTimespec(std::max<std::int64_t>(0, *deadline - monoNs()));
        // Signals are blocked everywhere but here, so a SIGTERM cannot slip in between the test
        // of `stop` and the wait.
        if (::ppoll(fds, count, deadline ? &wait : nullptr, &waitMask) == 0 && deadline) {
            // The deadline is absolute: a wait that ended early in rounding is finished to the
            // nanosecond, one that ended late delays this byte and no other.
            const timespec at = toTimespec(*deadline);
            ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
        }
    }
}

void Simulator::finish()
{
    writeStats(monoNs(), false);
    const std::string summary = m_rtu ? "tilt-sensor-sim: sent " + std::to_string(m_counters.frames()) + " Modbus replies ("
            + std::to_string(m_counters.bad) + " bad CRC, " + std::to_string(m_rtuExceptions) + " exceptions), left "
            + std::to_string(m_rtuUnanswered) + " unanswered, received " + std::to_string(m_rtuRequests) + " requests\n"
                                      : summaryLine(m_counters);
    std::fputs(summary.c_str(), stderr);
    std::fflush(stderr);
}

void Simulator::lookAtLine(std::int64_t now)
{
    if (m_master >= 0) {
        pollfd p{m_master, POLLIN, 0};
        if (::poll(&p, 1, 0) < 0)
            p.revents = 0;
        const bool open = !(p.revents & POLLHUP);
        if (open && !m_slaveOpen) {
            m_slaveOpen = true;
            m_everOpened = true;
            log(now, "port opened");
        } else if (!open && m_slaveOpen) {
            lineClosed(now);
        }
        // Commands sent just before a close still count: they may have set the speed or address.
        if (p.revents & POLLIN)
            readInput(now);
    }
    const std::int64_t idleNs = std::int64_t(m_options.idleExitSeconds * double(kNsPerSecond));
    if (idleNs > 0 && m_everOpened && !m_slaveOpen && now - m_closedSinceNs > idleNs) {
        log(now, "port closed for longer than --idle-exit, ending");
        m_idleOver = true;
    }
}

void Simulator::readInput(std::int64_t now)
{
    std::uint8_t buf[4096];
    while (m_master >= 0) {
        // EAGAIN: all read. EIO: the port is closed and nothing is left.
        const ssize_t n = ::read(m_master, buf, sizeof buf);
        if (n <= 0)
            break;
        if (!m_slaveOpen) {
            // Opened, written and closed between two looks at the line.
            m_everOpened = true;
            m_closedSinceNs = now;
        }
        if (m_rtu) {
            for (const modbus::Request &q : m_rtu->feed(std::span(buf, std::size_t(n)), now))
                onModbusRequest(q, now);
            continue;
        }
        for (const SensorCommand &c : m_parser.feed(std::span(buf, std::size_t(n))))
            onCommand(c, now);
    }
}

void Simulator::lineClosed(std::int64_t now)
{
    m_slaveOpen = false;
    m_closedSinceNs = now;
    log(now, "port closed");
    if (m_usb)
        m_usb->clear();
    if (m_active)
        dropActive(now, "port closed");
    dropQueue();
    discardStale();
}

void Simulator::discardStale()
{
    // Bytes written just before the close wait in the terminal and would reach whoever opens it
    // next, as a serial port never delivers them. A flush from a slave fd of our own drops them.
    if (const int s = ::open(m_slavePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC); s >= 0) {
        ::tcflush(s, TCIFLUSH);
        ::close(s);
    }
}

void Simulator::hangUp(std::int64_t now)
{
    log(now, "hanging up after " + std::to_string(m_counters.frames()) + " frames");
    m_hangUpAtNs.reset();
    if (m_usb)
        m_usb->clear();
    if (m_active)
        dropActive(now, "line hung up");
    ::close(m_master);
    m_master = -1;
    dropQueue();
    for (Sensor &s : m_sensors)
        s.model.stopStreaming();
    m_everOpened = true;
    if (m_slaveOpen) {
        m_slaveOpen = false;
        m_closedSinceNs = now;
    }
    m_statsDirty = true;
}

void Simulator::onCommand(const SensorCommand &c, std::int64_t now)
{
    ++m_counters.commands;
    m_statsDirty = true;
    bool accepted = false;
    for (Sensor &s : m_sensors) {
        const bool wasStreaming = s.model.streaming();
        const Outcome o = s.model.handle(c, seconds(now));
        accepted = accepted || o.accepted;
        if (m_options.verbose && (o.accepted || m_sensors.size() == 1)) {
            std::string text = "rx address " + std::to_string(c.address) + " code " + hex(std::span(&c.code, 1));
            if (c.parameter)
                text += " parameter " + std::to_string(*c.parameter);
            log(now, text + ": " + o.note + (s.silent ? " (silent)" : ""));
        }
        if (o.reply == Reply::None)
            continue;
        if (s.silent) {
            s.model.stopStreaming();
            continue;
        }
        answer(s, o.reply, wasStreaming, now);
    }
    if (!accepted)
        ++m_counters.ignored;
}

void Simulator::onModbusRequest(const modbus::Request &q, std::int64_t now)
{
    ++m_rtuRequests;
    m_statsDirty = true;
    // The request takes its 8 characters on the wire before the slave can know it is whole.
    m_lineFreeNs = std::max(m_lineFreeNs, now + byteOffsetNs(modbus::kRequestSize));
    for (std::size_t i = 0; i < m_sensors.size(); ++i) {
        Sensor &s = m_sensors[i];
        if (s.model.address() != q.address)
            continue;
        const double u = m_rtuFaults.uniform();
        const auto &o = m_options;
        if (s.silent || (u >= o.crcErrorRate + o.exceptionRate && u < o.crcErrorRate + o.exceptionRate + o.silenceRate)) {
            ++m_rtuUnanswered;
            log(now, "modbus request to " + std::to_string(q.address) + ": no answer");
            return;
        }
        const double t = seconds(now);
        const Angles a = s.model.nextAngles(t);
        const ModbusValues values{a.x, a.y, 21.5 + 0.2 * double(i) + 0.3 * std::sin(t / 100.0)};
        std::vector<std::uint8_t> reply;
        UnitKind kind = UnitKind::Ok;
        if (u < o.crcErrorRate) {
            reply = slaveReply(q, values);
            reply.back() ^= 0xFF;
            kind = UnitKind::Bad;
        } else if (u < o.crcErrorRate + o.exceptionRate) {
            reply = modbus::exceptionReply(q.address, q.function, 4);
        } else {
            reply = slaveReply(q, values);
        }
        if (reply.size() > 1 && (reply[1] & 0x80))
            ++m_rtuExceptions;
        if (m_master < 0 || !m_slaveOpen)
            return;
        Piece p;
        p.bytes = reply;
        // The silence that ends the request, and a byte's time more: a byte is written when it
        // would begin on the wire, so the reply's bytes reach the master when they would be whole.
        p.gapBeforeNs = byteOffsetNs(7) / 2 + byteOffsetNs(1);
        p.paced = m_options.pace == Pace::Byte;
        p.marks.push_back({reply.size(), kind, reply});
        m_queue.push_back({std::move(p)});
        ++m_framesQueued;
        return;
    }
    ++m_counters.ignored;
}

void Simulator::answer(Sensor &s, Reply reply, bool wasStreaming, std::int64_t now)
{
    if (!m_burstDone && m_options.burstBytes > 0) {
        m_burstDone = true;
        if (m_slaveOpen) {
            m_queue.push_back(burstTransmission(m_faults.junk(m_options.burstBytes), gapNs(s.model)));
            m_extraGapNs = kBurstSilenceNs;
        }
    }
    if (reply == Reply::Single)
        planReply(s, kSingleOutputCode, now);
    else if (!wasStreaming)
        s.nextStreamNs = now;
}

std::int64_t Simulator::periodNs(const SensorModel &model) const
{
    return std::int64_t(m_options.periodMs.value_or(speedPeriodMs(model.speed()))) * kNsPerMs;
}

std::int64_t Simulator::gapNs(const SensorModel &model) const
{
    // Frames follow each other at the period; replies out of turn (single output, the frame
    // after a split) keep the silence the period would have left, up to the guard.
    const std::int64_t wire = m_options.pace == Pace::Byte ? byteOffsetNs(kMeasurementFrameSize) : 0;
    return std::clamp<std::int64_t>(periodNs(model) - wire, 0, kGuardGapNs);
}

std::optional<std::uint64_t> Simulator::frameBudget() const
{
    const auto &o = m_options;
    if (o.maxFrames && o.hangupAfter)
        return std::min(*o.maxFrames, *o.hangupAfter);
    return o.maxFrames ? o.maxFrames : o.hangupAfter;
}

bool Simulator::capReached() const
{
    const auto budget = frameBudget();
    return budget && m_counters.frames() + m_framesQueued >= *budget;
}

MeasurementFrame Simulator::frameOf(Sensor &s, std::uint8_t command, std::int64_t now)
{
    MeasurementFrame frame = s.model.nextFrame(command, seconds(now));
    if (s.replyAddress) {
        // The address byte stands in the checksum: the frame stays sound.
        frame[3] = *s.replyAddress;
        frame[14] = 0;
        for (std::size_t i = 0; i + 1 < frame.size(); ++i)
            frame[14] ^= frame[i];
    }
    return frame;
}

void Simulator::planReply(Sensor &s, std::uint8_t command, std::int64_t now)
{
    if (capReached()) {
        log(now, "no frames left before --max-frames or --hangup-after, no answer");
        return;
    }
    const auto budget = frameBudget();
    const bool pairAllowed = !budget || *budget - m_counters.frames() - m_framesQueued >= 2;
    const FaultDraw draw = m_faults.draw(pairAllowed);
    const MeasurementFrame frame = frameOf(s, command, now);
    std::optional<MeasurementFrame> second;
    if (draw.kind == UnitKind::BackToBack)
        second = frameOf(s, command, now);
    const std::uint64_t frames = second ? 2 : 1;
    if (m_master < 0 || !m_slaveOpen) {
        m_counters.dropped += frames;
        m_statsDirty = true;
        log(now, "port closed, frame dropped");
        return;
    }
    // A reply to a single-output command begins once the command is in: its seven bytes take
    // 7.3 ms on the wire, and the terminal hands them over at once. The reply's bytes are
    // written at the start of their time on the wire, its last one a byte's time before a real
    // line has it in: one byte more here keeps the turn the wire's (22.9 ms), so that a poller
    // asking the next sensor as soon as a reply is in meets the wire's own pace.
    const bool answer = command == kSingleOutputCode && m_options.pace == Pace::Byte;
    const LineTiming timing{m_options.pace == Pace::Byte, std::max(answer ? 0 : gapNs(s.model), m_extraGapNs),
                            std::int64_t(m_options.splitPauseMs) * kNsPerMs};
    m_extraGapNs = 0;
    Transmission tx = replyTransmission(draw, frame, second, timing);
    if (answer)
        tx.front().notBeforeNs = now + byteOffsetNs(std::tuple_size_v<CommandFrame> + 1);
    m_queue.push_back(std::move(tx));
    m_framesQueued += frames;
}

void Simulator::planStream(std::int64_t now)
{
    for (Sensor &s : m_sensors) {
        if (!s.model.streaming())
            continue;
        if (capReached()) {
            s.model.stopStreaming();
            m_statsDirty = true;
            log(now, "no frames left before --max-frames or --hangup-after, continuous output ends");
            continue;
        }
        // Sensors that stream at once share the line: one frame at a time.
        if (m_active || !m_queue.empty() || now < s.nextStreamNs)
            continue;
        planReply(s, 0xA1, now);
        const std::int64_t period = periodNs(s.model);
        s.nextStreamNs += period;
        // After a stall, start the schedule afresh rather than hurry to catch up.
        if (s.nextStreamNs < now)
            s.nextStreamNs = now + period;
    }
}

void Simulator::pump(std::int64_t now)
{
    while (m_master >= 0) {
        if (!m_active) {
            if (m_queue.empty())
                return;
            m_active = Active{std::move(m_queue.front())};
            m_queue.pop_front();
        }
        Active &a = *m_active;
        const Piece &p = a.tx[a.piece];
        if (!a.started) {
            a.startNs = std::max({now, m_lineFreeNs + p.gapBeforeNs, p.notBeforeNs});
            a.started = true;
        }
        if (now < a.startNs)
            return;
        std::size_t due = p.bytes.size();
        if (p.paced) {
            due = a.written;
            while (due < p.bytes.size() && a.startNs + byteOffsetNs(due) <= now)
                ++due;
        }
        if (due > a.written) {
            const std::size_t want = due - a.written;
            const std::int64_t lastDueNs = p.paced ? a.startNs + byteOffsetNs(due - 1) : a.startNs;
            const ssize_t n = lineWrite(p.bytes.data() + a.written, want, lastDueNs);
            const int error = errno;
            const std::int64_t after = monoNs();
            if (n > 0) {
                a.written += std::size_t(n);
                m_lineFreeNs = p.paced ? std::max(a.startNs + byteOffsetNs(a.written), after + byteOffsetNs(1)) : after;
            }
            while (a.marksDone < p.marks.size() && p.marks[a.marksDone].afterBytes <= a.written) {
                record(p.marks[a.marksDone], after);
                ++a.marksDone;
            }
            if (n < 0 || std::size_t(n) < want) {
                // A console that does not read fills the terminal; the sensor does not wait.
                dropActive(after, n < 0 ? std::strerror(error) : "terminal full");
                continue;
            }
            now = after;
        }
        if (a.written < p.bytes.size())
            return;
        ++a.piece;
        a.written = 0;
        a.marksDone = 0;
        a.started = false;
        if (a.piece == a.tx.size())
            m_active.reset();
    }
}

ssize_t Simulator::lineWrite(const std::uint8_t *bytes, std::size_t count, std::int64_t lineNs)
{
    if (!m_usb)
        return ::write(m_master, bytes, count);
    m_usb->take(bytes, count, lineNs);
    return ssize_t(count);
}

void Simulator::deliverUsb(std::int64_t now)
{
    if (!m_usb || m_master < 0 || !m_usb->due(now))
        return;
    const bool all = m_usb->deliver(m_master, now);
    m_counters.usbLate = m_usb->late();
    m_statsDirty = true;
    if (!all)
        log(now, "terminal full, bytes the adapter held dropped");
}

void Simulator::dropActive(std::int64_t now, const char *why)
{
    if (!m_active)
        return;
    const Active &a = *m_active;
    std::uint64_t lost = 0;
    if (a.piece < a.tx.size())
        lost = frameMarks(a.tx[a.piece], a.marksDone) + frameMarks(a.tx, a.piece + 1);
    m_counters.dropped += lost;
    m_framesQueued -= std::min(m_framesQueued, lost);
    m_statsDirty = true;
    log(now, std::to_string(lost) + " frame(s) dropped: " + why);
    m_active.reset();
}

void Simulator::dropQueue()
{
    for (const Transmission &tx : m_queue) {
        const std::uint64_t lost = frameMarks(tx);
        m_counters.dropped += lost;
        m_framesQueued -= std::min(m_framesQueued, lost);
    }
    m_queue.clear();
    m_statsDirty = true;
}

std::optional<std::int64_t> Simulator::pumpDeadline(std::int64_t now) const
{
    if (m_master < 0)
        return std::nullopt;
    if (m_active) {
        const Active &a = *m_active;
        const Piece &p = a.tx[a.piece];
        if (!a.started)
            return std::max({now, m_lineFreeNs + p.gapBeforeNs, p.notBeforeNs});
        return p.paced ? a.startNs + byteOffsetNs(a.written) : a.startNs;
    }
    if (!m_queue.empty())
        return std::max({now, m_lineFreeNs + m_queue.front().front().gapBeforeNs, m_queue.front().front().notBeforeNs});
    return std::nullopt;
}

void Simulator::record(const Mark &m, std::int64_t ns)
{
    ++m_traceSeq;
    m_statsDirty = true;
    std::string line;
    if (m_rtu) {
        // A Modbus reply: its kind (a wrong CRC is "bad") and its bytes.
        ++(m.kind == UnitKind::Bad ? m_counters.bad : m_counters.ok);
        if (m_framesQueued > 0)
            --m_framesQueued;
        line = std::to_string(m_traceSeq) + ' ' + std::to_string(ns) + " modbus-" + std::string(kindName(m.kind)) + ' '
            + hex(m.bytes) + '\n';
    } else if (isFrame(m.kind)) {
        switch (m.kind) {
        case UnitKind::Bad: ++m_counters.bad; break;
        case UnitKind::Split: ++m_counters.split; break;
        case UnitKind::BackToBack: ++m_counters.backToBack; break;
        default: ++m_counters.ok; break;
        }
        if (m_framesQueued > 0)
            --m_framesQueued;
        line = traceFrameLine(m_traceSeq, ns, m.kind, m.bytes);
    } else {
        if (m.kind == UnitKind::Noise) {
            ++m_counters.noiseBlocks;
            m_counters.noiseBytes += m.afterBytes;
        } else {
            m_counters.burstBytes += m.afterBytes;
        }
        line = traceBlockLine(m_traceSeq, ns, m.kind, m.afterBytes);
    }
    if (m_traceFd >= 0 && ::write(m_traceFd, line.data(), line.size()) < 0)
        log(ns, std::string("--trace: ") + std::strerror(errno));
    if (m_options.verbose) {
        line.pop_back();
        log(ns, "tx " + line);
    }
    if (isFrame(m.kind) && m_options.hangupAfter && m_counters.frames() == *m_options.hangupAfter) {
        for (Sensor &s : m_sensors)
            s.model.stopStreaming();
        m_hangUpAtNs = ns + kHangUpLingerNs;
    }
}

void Simulator::writeStats(std::int64_t now, bool running)
{
    m_statsDirty = false;
    m_statsWrittenNs = now;
    if (!m_options.statsPath.empty() && !writeFileAtomically(m_options.statsPath, statsText(m_counters, m_sensors.front().model, running)))
        log(now, "--stats: cannot write " + m_options.statsPath);
}

} // namespace tilt::sim
