#include "serial/seriallink.h"
#include "serial/serialreader.h"

#include "serial/portmap.h"

#include <QSerialPort>
#include <QSocketNotifier>

#include <algorithm>
#include <cerrno>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>
#if __has_include(<linux/serial.h>)
#include <linux/serial.h>
#endif

namespace tilt {

namespace {

// USB serial adapters hold received bytes until a latency timer expires (16 ms by default on
// Linux for the common FTDI chips), so that a 15.6 ms reply arrives in two bursts. The reply
// assembler joins them either way; low latency only makes such a driver hand bytes on within
// 1 ms, so that a reading is shown and recorded sooner. A device without serial driver settings (a pseudo-terminal) has nothing to ask,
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
    // Wakes the reader's wait when the link stops it.
    int wakeFd = -1;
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

SerialLink::~SerialLink()
{
    stopReader();
}

QString SerialLink::deviceName() const
{
    return m_port->portName();
}

SerialLink::Error SerialLink::openDevice(const QString &device)
{
    m_port->setPortName(device);
    m_port->setBaudRate(m_settings.baud);
    m_port->setDataBits(QSerialPort::Data8);
    m_port->setParity(m_settings.parity == LineSettings::Parity::Even  ? QSerialPort::EvenParity
                      : m_settings.parity == LineSettings::Parity::Odd ? QSerialPort::OddParity
                                                                       : QSerialPort::NoParity);
    m_port->setStopBits(m_settings.stopBits == 2 ? QSerialPort::TwoStop : QSerialPort::OneStop);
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
    return Error::None;
}

void SerialLink::closeDevice()
{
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

// A port whose failure is still to be closed hands out what it took: the close keeps it anyway.
bool SerialLink::readable() const
{
    return m_port->isOpen();
}

qint64 SerialLink::portBuffered() const
{
    return m_port->bytesAvailable();
}

void SerialLink::takePortBuffer(QByteArray &block)
{
    const qint64 taken = m_port->bytesAvailable();
    if (taken <= 0)
        return;
    block += m_port->read(taken);
}

qint64 SerialLink::driverCount()
{
    // Until the reader takes over, the port takes every byte as it arrives: what it took is what
    // waits, as QSerialPort counts it.
    return 0;
}

qint64 SerialLink::readDriver(char *into, qint64 max)
{
    const ssize_t n = ::read(int(m_port->handle()), into, size_t(max));
    // End of file is a line that hung up; EAGAIN and EINTR leave the bytes for the next read.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
        failed();
    return std::max<ssize_t>(n, 0);
}

} // namespace tilt

namespace tilt {

void SerialLink::prepareReader(QByteArray &taken)
{
    // The reader's thread reads the descriptor from now on; the port's own reader stops, and
    // what it took comes first.
    m_port->stopEagerReads();
    takePortBuffer(taken);
    m_port->stopEagerReads(); // a read of the port's buffer turns its reader on again
    m_port->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

SerialLink::LineWait SerialLink::waitForLine(qint64 timeoutNs)
{
    pollfd fds[2] = {{int(m_port->handle()), POLLIN, 0}, {m_port->wakeFd, POLLIN, 0}};
    const timespec left{time_t(timeoutNs / 1'000'000'000), long(timeoutNs % 1'000'000'000)};
    const int r = ::ppoll(fds, m_port->wakeFd >= 0 ? 2 : 1, timeoutNs >= 0 ? &left : nullptr, nullptr);
    if (r < 0)
        return errno == EINTR ? LineWait::Timeout : LineWait::Failed;
    if (r == 0)
        return LineWait::Timeout;
    if (fds[1].revents)
        return LineWait::Stopped;
    if (fds[0].revents & POLLIN)
        return LineWait::Bytes;
    return LineWait::Failed; // hung up, or an error on the line
}

qint64 SerialLink::readLine(char *into, qint64 max)
{
    const ssize_t n = ::read(int(m_port->handle()), into, size_t(max));
    // End of file is a line that hung up; EAGAIN and EINTR leave the bytes for the next read.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
        return -1;
    return std::max<ssize_t>(n, 0);
}

void SerialLink::wakeReader()
{
    const std::uint64_t one = 1;
    if (m_port->wakeFd >= 0)
        (void)!::write(m_port->wakeFd, &one, sizeof one);
}

void SerialLink::endReader()
{
    if (m_port->wakeFd >= 0)
        ::close(m_port->wakeFd);
    m_port->wakeFd = -1;
}

} // namespace tilt
