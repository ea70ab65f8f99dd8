#include "serial/seriallink.h"

#include "serial/portmap.h"

#include <QTimer>

#include <algorithm>

namespace tilt {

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
    // A poller that sleeps on a closed port looks again now.
    if (m_arrivalArmed)
        fireArrival();
    return Error::None;
}

void SerialLink::close()
{
    m_tail.clear();
    m_failurePending = false;
    closeDevice();
}

void SerialLink::armArrival()
{
    m_arrivalArmed = true;
    // Nothing to watch on a closed port: its open fires the arrival. A port that failed is
    // closed at the next turn of the event loop, which fires it if bytes were kept.
    if (isOpen() && !m_failurePending)
        watchLine();
}

void SerialLink::fireArrival()
{
    m_arrivalArmed = false;
    // The watch is off until an arrival is asked for again, so bytes left waiting wake nobody.
    pauseWatch();
    emit arrived();
}

qint64 SerialLink::bytesWaiting()
{
    qint64 open = 0;
    // The receive buffer holds 1024 bytes: what the port took itself and what the driver holds,
    // together. Anything beyond waits in the driver for a later read.
    if (readable())
        open = std::min(kReceiveBufferSize, portBuffered() + driverCount());
    return m_tail.size() + open;
}

QByteArray SerialLink::readAll()
{
    QByteArray block;
    block.swap(m_tail);
    if (!readable())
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
    // port's own notifier, in the middle of a poller's tick, or in a write.
    m_failurePending = true;
    pauseWatch(); // a dead line stays readable until it is closed
    QTimer::singleShot(0, this, &SerialLink::closeAfterFailure);
}

void SerialLink::closeAfterFailure()
{
    if (!m_failurePending)
        return;
    m_failurePending = false;
    if (!isOpen())
        return;
    takePortBuffer(m_tail);
    closeDevice();
    emit lost();
    // What the port had taken before it failed is still to be read.
    if (m_arrivalArmed && !m_tail.isEmpty())
        fireArrival();
}

} // namespace tilt
