#include "serial/seriallink.h"

#include "serial/portmap.h"

#include <QTimer>

namespace tilt {

SerialLink::SerialLink(QObject *parent) : QObject(parent)
{
    connect(&m_port, &QSerialPort::errorOccurred, this, &SerialLink::onError);
}

SerialLink::~SerialLink() = default;

SerialLink::Error SerialLink::setPortNumber(int number)
{
    if (number < kMinPortNumber || number > kMaxPortNumber)
        return Error::NotFound;
    m_portNumber = number;
    return Error::None;
}

SerialLink::Error SerialLink::open()
{
    if (m_port.isOpen())
        return Error::None;
    const QString device = devicePathForPort(m_portNumber);
    if (device.isEmpty())
        return Error::NotFound;

    m_port.setPortName(device);
    m_port.setBaudRate(QSerialPort::Baud9600);
    m_port.setDataBits(QSerialPort::Data8);
    m_port.setParity(QSerialPort::NoParity);
    m_port.setStopBits(QSerialPort::OneStop);
    m_port.setFlowControl(QSerialPort::NoFlowControl);
    m_port.setReadBufferSize(kReceiveBufferSize);

    if (!m_port.open(QIODevice::ReadWrite)) {
        const QSerialPort::SerialPortError e = m_port.error();
        m_port.clearError();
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
    m_port.setDataTerminalReady(true);
    m_port.setRequestToSend(true);
    m_port.clearError();
    m_failurePending = false;
    return Error::None;
}

void SerialLink::close()
{
    m_tail.clear();
    if (m_port.isOpen())
        m_port.close();
    m_port.clearError();
}

bool SerialLink::isOpen() const
{
    return m_port.isOpen();
}

bool SerialLink::write(const QByteArray &bytes)
{
    if (!m_port.isOpen())
        return false;
    if (m_port.write(bytes) != bytes.size())
        return false;
    // Hands the block to the device now rather than at the next turn of the event loop.
    m_port.flush();
    return true;
}

qint64 SerialLink::bytesWaiting() const
{
    const qint64 open = m_port.isOpen() ? m_port.bytesAvailable() : 0;
    return m_tail.size() + open;
}

QByteArray SerialLink::readAll()
{
    QByteArray block;
    block.swap(m_tail);
    if (m_port.isOpen())
        block += m_port.readAll();
    return block;
}

void SerialLink::onError(QSerialPort::SerialPortError error)
{
    switch (error) {
    case QSerialPort::ResourceError:
    case QSerialPort::ReadError:
    case QSerialPort::WriteError:
        break;
    default:
        return;
    }
    if (!m_port.isOpen() || m_failurePending)
        return;
    // A vanished device repeats its error at every turn of the event loop until the port is
    // closed. The close is queued because this runs inside the port's own notifier.
    m_failurePending = true;
    QTimer::singleShot(0, this, &SerialLink::closeAfterFailure);
}

void SerialLink::closeAfterFailure()
{
    if (!m_failurePending)
        return;
    m_failurePending = false;
    if (!m_port.isOpen())
        return;
    m_tail += m_port.readAll();
    m_port.close();
    m_port.clearError();
    emit lost();
}

} // namespace tilt
