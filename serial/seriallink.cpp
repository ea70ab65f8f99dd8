#include "serial/seriallink.h"

#include "serial/portmap.h"
#include "serial/serialreader.h"

#include <QDateTime>
#include <QTimer>

#include <algorithm>
#include <chrono>

namespace tilt {

namespace {

// The steady clock the readings are placed on: the same as the reading path's.
qint64 steadyNowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

SerialLink::Error SerialLink::setPortNumber(int number)
{
    if (number < kMinPortNumber || number > kMaxPortNumber)
        return Error::NotFound;
    m_portNumber = number;
    return Error::None;
}

SerialLink::Error SerialLink::open()
{
    if (isOpen())
        return Error::None;
    // A path given by the user is resolved as the port numbers' links are: whatever name
    // reaches a device, it is opened under the device's own, so that its lock is one lock.
    const QString device = m_devicePath.isEmpty() ? devicePathForPort(m_portNumber) : resolvedDevicePath(m_devicePath);
    m_device = device;
    if (device.isEmpty())
        return Error::NotFound;
    if (const Error e = openDevice(device); e != Error::None)
        return e;
    m_failurePending = false;
    ++m_opened;
    if (m_framing)
        startReader();
    return Error::None;
}

void SerialLink::close()
{
    m_tail.clear();
    m_failurePending = false;
    stopReader();
    closeDevice();
}

void SerialLink::startReceiving(Framing &framing)
{
    if (m_framing)
        return;
    m_framing = &framing;
    if (isOpen() && !m_failurePending)
        startReader();
}

void SerialLink::stopReceiving()
{
    stopReader();
    m_framing = nullptr;
}

void SerialLink::startReader()
{
    if (!m_reader)
        m_reader = std::make_unique<Reader>();
    if (m_reader->thread.joinable())
        return;
    m_framing->reset();
    m_reader->first.clear();
    prepareReader(m_reader->first);
    m_reader->stopping = false;
    m_reader->thread = std::thread([this] { readLoop(); });
}

void SerialLink::stopReader()
{
    if (!m_reader || !m_reader->thread.joinable())
        return;
    m_reader->stopping = true;
    wakeReader();
    m_reader->thread.join();
    endReader();
}

void SerialLink::readLoop()
{
    Reader &r = *m_reader;
    Framing &framing = *m_framing;
    std::vector<FramedUnit> units;
    std::vector<char> chunk(static_cast<std::size_t>(kReceiveBufferSize));
    if (!r.first.isEmpty()) {
        const qint64 now = steadyNowNs();
        framing.feed(std::span(reinterpret_cast<const std::uint8_t *>(r.first.constData()), std::size_t(r.first.size())),
                     now, units);
        hand(units, now, QDateTime::currentMSecsSinceEpoch());
    }
    for (;;) {
        const std::optional<std::int64_t> deadline = framing.deadline();
        const LineWait wait = waitForLine(deadline ? std::max<qint64>(0, *deadline - steadyNowNs()) : -1);
        if (r.stopping || wait == LineWait::Stopped) {
            // What had reached the port before the close is still read and handed out.
            for (qint64 n = 0; (n = readLine(chunk.data(), qint64(chunk.size()))) > 0;)
                framing.feed(std::span(reinterpret_cast<const std::uint8_t *>(chunk.data()), std::size_t(n)),
                             steadyNowNs(), units);
            framing.flush(units);
            hand(units, steadyNowNs(), QDateTime::currentMSecsSinceEpoch());
            return;
        }
        qint64 n = 0;
        if (wait == LineWait::Bytes)
            n = readLine(chunk.data(), qint64(chunk.size()));
        const qint64 now = steadyNowNs();
        const qint64 wallMs = QDateTime::currentMSecsSinceEpoch();
        if (wait == LineWait::Failed || n < 0) {
            // What came while the line was up is still handed out.
            framing.flush(units);
            hand(units, now, wallMs);
            const quint64 opened = m_opened;
            QMetaObject::invokeMethod(
                this, [this, opened] {
                    if (opened == m_opened) // not a port opened again since
                        failed();
                },
                Qt::QueuedConnection);
            return;
        }
        if (n > 0)
            framing.feed(std::span(reinterpret_cast<const std::uint8_t *>(chunk.data()), std::size_t(n)), now, units);
        else if (wait == LineWait::Timeout || (deadline && now >= *deadline))
            framing.wait(now, units);
        hand(units, now, wallMs);
    }
}

void SerialLink::hand(std::vector<FramedUnit> &units, qint64 nowNs, qint64 wallMs)
{
    if (units.empty())
        return;
    bool tell = false;
    {
        const std::lock_guard lock(m_reader->mutex);
        for (FramedUnit &u : units) {
            // The wall time of the last byte, by its steady distance from the read.
            const qint64 wall = wallMs - (nowNs - u.lastByteNs) / 1'000'000;
            m_reader->inbox.push_back({std::move(u), wall});
        }
        tell = !m_reader->told;
        m_reader->told = true;
    }
    units.clear();
    if (tell)
        QMetaObject::invokeMethod(this, &SerialLink::received, Qt::QueuedConnection);
}

std::vector<SerialLink::Received> SerialLink::takeReceived()
{
    std::vector<Received> taken;
    if (!m_reader)
        return taken;
    const std::lock_guard lock(m_reader->mutex);
    taken.swap(m_reader->inbox);
    m_reader->told = false;
    return taken;
}

qint64 SerialLink::bytesWaiting()
{
    qint64 open = 0;
    // The receive buffer holds 1024 bytes: what the port took itself and what the driver holds,
    // together. Anything beyond waits in the driver for a later read.
    if (readable() && !isReceiving())
        open = std::min(kReceiveBufferSize, portBuffered() + driverCount());
    return m_tail.size() + open;
}

QByteArray SerialLink::readAll()
{
    QByteArray block;
    block.swap(m_tail);
    if (!readable() || isReceiving())
        return block;
    // What the port took first, then what the driver holds.
    takePortBuffer(block);
    const qint64 held = std::min(kReceiveBufferSize - qint64(block.size()), driverCount());
    if (held <= 0)
        return block;
    const qsizetype at = block.size();
    block.resize(at + qsizetype(held));
    block.resize(at + qsizetype(readDriver(block.data() + at, held)));
    return block;
}

void SerialLink::failed()
{
    if (!isOpen() || m_failurePending)
        return;
    // A vanished device goes on failing (Qt Serial Port repeats its error at every turn of the
    // event loop) until the port is closed. The close is queued because this runs inside the
    // port's own notifier, or in a write.
    m_failurePending = true;
    QTimer::singleShot(0, this, &SerialLink::closeAfterFailure);
}

void SerialLink::closeAfterFailure()
{
    if (!m_failurePending)
        return;
    m_failurePending = false;
    if (!isOpen())
        return;
    stopReader();
    if (!isReceiving())
        takePortBuffer(m_tail);
    closeDevice();
    emit lost();
}

} // namespace tilt
