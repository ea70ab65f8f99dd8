#include "serial/seriallink.h"

#include "serial/portmap.h"

#include <QSerialPort>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <cerrno>

#include <sys/ioctl.h>
#include <unistd.h>
#if __has_include(<linux/serial.h>)
#include <linux/serial.h>
#endif

namespace tilt {

namespace {

// USB serial adapters hold received bytes until a latency timer expires (16 ms by default on
// Linux for the common FTDI chips), so that a 15.6 ms reply arrives in two bursts that the
// settle rule takes for two blocks. Low latency makes such a driver hand bytes on within
// 1 ms. A device without serial driver settings (a pseudo-terminal) has nothing to ask,
// and a driver that refuses keeps its timer: neither is an error of the link.
void requestLowLatency(int fd)
{
#if defined(TIOCGSERIAL) && defined(TIOCSSERIAL) && defined(ASYNC_LOW_LATENCY)
    serial_struct info{};
    if (fd < 0 || ::ioctl(fd, TIOCGSERIAL, &info) != 0 || (info.flags & ASYNC_LOW_LATENCY))
        return;
    info.flags |= ASYNC_LOW_LATENCY;
    ::ioctl(fd, TIOCSSERIAL, &info);
#else
    (void)fd;
#endif
}

} // namespace

struct SerialLink::Port : QSerialPort {
    void stopEagerReads();

    // Watches the polled line while an arrival is asked for; it lives no longer than the
    // descriptor it watches.
    QSocketNotifier *lineWatch = nullptr;
};

SerialLink::SerialLink(QObject *parent) : QObject(parent), m_port(std::make_unique<Port>())
{
    connect(m_port.get(), &QSerialPort::errorOccurred, this, [this](QSerialPort::SerialPortError error) {
        switch (error) {
        case QSerialPort::ResourceError:
        case QSerialPort::ReadError:
        case QSerialPort::WriteError:
            failed();
            break;
        default:
            break;
        }
    });
}

SerialLink::~SerialLink() = default;

QString SerialLink::deviceName() const
{
    return m_port->portName();
}

SerialLink::Error SerialLink::open()
{
    if (m_port->isOpen())
        return Error::None;
    // A path given by the user is resolved as the port numbers' links are: whatever name
    // reaches a device, it is opened under the device's own, so that its lock is one lock.
    const QString device = m_devicePath.isEmpty() ? devicePathForPort(m_portNumber) : resolvedDevicePath(m_devicePath);
    m_device = device;
    if (device.isEmpty())
        return Error::NotFound;

    m_port->setPortName(device);
    m_port->setBaudRate(QSerialPort::Baud9600);
    m_port->setDataBits(QSerialPort::Data8);
    m_port->setParity(QSerialPort::NoParity);
    m_port->setStopBits(QSerialPort::OneStop);
    m_port->setFlowControl(QSerialPort::NoFlowControl);
    m_port->setReadBufferSize(kReceiveBufferSize);

    if (!m_port->open(QIODevice::ReadWrite)) {
        const QSerialPort::SerialPortError e = m_port->error();
        m_port->clearError();
        switch (e) {
        case QSerialPort::DeviceNotFoundError:
            return Error::NotFound;
        case QSerialPort::PermissionError:
            return Error::InUse;
        default:
            return Error::Other;
        }
    }
    // Both modem lines asserted while open. A device without them (a pseudo-terminal)
    // refuses, which is not an error of the link.
    m_port->setDataTerminalReady(true);
    m_port->setRequestToSend(true);
    requestLowLatency(int(m_port->handle()));
    m_port->clearError();
    m_failurePending = false;
    if (m_polled)
        m_port->stopEagerReads();
    // A poller that sleeps on a closed port looks again now.
    if (m_arrivalArmed)
        fireArrival();
    return Error::None;
}

void SerialLink::close()
{
    m_tail.clear();
    dropWatch();
    if (m_port->isOpen())
        m_port->close();
    m_port->clearError();
}

bool SerialLink::isOpen() const
{
    return m_port->isOpen();
}

bool SerialLink::write(const QByteArray &bytes)
{
    if (!m_port->isOpen())
        return false;
    if (m_port->write(bytes) != bytes.size())
        return false;
    // Hands the block to the device now rather than at the next turn of the event loop.
    m_port->flush();
    return true;
}

void SerialLink::pollReception()
{
    if (m_polled)
        return;
    m_polled = true;
    if (m_port->isOpen())
        m_port->stopEagerReads();
}

void SerialLink::armArrival()
{
    m_arrivalArmed = true;
    // Nothing to watch on a closed port: its open fires the arrival. A port that failed is
    // closed at the next turn of the event loop, which fires it if bytes were kept.
    if (m_polled && m_port->isOpen() && !m_failurePending)
        watchLine();
}

void SerialLink::watchLine()
{
    if (!m_port->lineWatch) {
        m_port->lineWatch = new QSocketNotifier(qintptr(m_port->handle()), QSocketNotifier::Read, this);
        // Bytes wait, or the line hung up: either way the poller's tick takes it from here.
        connect(m_port->lineWatch, &QSocketNotifier::activated, this, &SerialLink::fireArrival);
    }
    m_port->lineWatch->setEnabled(true);
}

void SerialLink::dropWatch()
{
    // Before the descriptor is closed: a notifier must not outlive what it watches.
    delete m_port->lineWatch;
    m_port->lineWatch = nullptr;
}

void SerialLink::fireArrival()
{
    m_arrivalArmed = false;
    // The watch is off until an arrival is asked for again, so bytes left waiting wake nobody.
    if (m_port->lineWatch)
        m_port->lineWatch->setEnabled(false);
    emit arrived();
}

void SerialLink::Port::stopEagerReads()
{
    // QSerialPort has no switch for its reader; its read notifier is a child of the port. Should
    // a later Qt keep it elsewhere, the port goes on reading eagerly, which costs wake-ups but
    // loses nothing: the count and the read take what it took first.
    const auto notifiers = findChildren<QSocketNotifier *>(Qt::FindDirectChildrenOnly);
    for (QSocketNotifier *n : notifiers) {
        if (n->type() == QSocketNotifier::Read && n->isEnabled())
            n->setEnabled(false);
    }
}

qint64 SerialLink::driverCount()
{
    // Until a poller takes over, the port takes every byte as it arrives: what it took is what
    // waits, as QSerialPort counts it.
    if (!m_polled || !m_port->isOpen())
        return 0;
    int n = 0;
    if (::ioctl(int(m_port->handle()), FIONREAD, &n) != 0) {
        // A polled line has nobody else to notice that it failed (a hung-up line answers EIO).
        failed();
        return 0;
    }
    return n;
}

qint64 SerialLink::bytesWaiting()
{
    qint64 open = 0;
    if (m_port->isOpen()) {
        // The receive buffer holds 1024 bytes: what the port took before polling began and
        // what the driver holds, together. Anything beyond waits in the driver for a later read.
        open = std::min(kReceiveBufferSize, m_port->bytesAvailable() + driverCount());
    }
    return m_tail.size() + open;
}

QByteArray SerialLink::readAll()
{
    QByteArray block;
    block.swap(m_tail);
    if (!m_port->isOpen())
        return block;
    // What the port took first, then what the driver holds.
    const qint64 taken = m_port->bytesAvailable();
    if (taken > 0) {
        block += m_port->read(taken);
        if (m_polled)
            m_port->stopEagerReads(); // a read of the port's buffer turns its reader on again
    }
    const qint64 held = std::min(kReceiveBufferSize - qint64(block.size()), driverCount());
    if (held <= 0)
        return block;
    const qsizetype at = block.size();
    block.resize(at + qsizetype(held));
    const ssize_t n = ::read(int(m_port->handle()), block.data() + at, size_t(held));
    block.resize(at + qsizetype(std::max<ssize_t>(n, 0)));
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
        failed();
    return block;
}

void SerialLink::failed()
{
    if (!m_port->isOpen() || m_failurePending)
        return;
    // A vanished device repeats its error at every turn of the event loop until the port is
    // closed. The close is queued because this runs inside the port's own notifier, or in the
    // middle of a poller's tick.
    m_failurePending = true;
    if (m_port->lineWatch)
        m_port->lineWatch->setEnabled(false); // a dead line stays readable until it is closed
    QTimer::singleShot(0, this, &SerialLink::closeAfterFailure);
}

void SerialLink::closeAfterFailure()
{
    if (!m_failurePending)
        return;
    m_failurePending = false;
    if (!m_port->isOpen())
        return;
    m_tail += m_port->readAll();
    dropWatch();
    m_port->close();
    m_port->clearError();
    emit lost();
    // What the port had taken before it failed is still to be read.
    if (m_arrivalArmed && !m_tail.isEmpty())
        fireArrival();
}

} // namespace tilt
