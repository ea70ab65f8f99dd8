#pragma once

#include <QByteArray>
#include <QObject>

#include <memory>


namespace tilt {

// The one serial port of the console: 9600 baud, 8 data bits, no parity, 1 stop bit, no flow
// control, a 1024-byte receive buffer. There is no event-driven reception: received bytes wait
// until the receive poller asks for them. Bytes reach the caller unchanged, zero bytes kept.
//
// Until a poller takes over, the port takes bytes off the line as they arrive, so a line that
// hangs up is noticed at once and what had arrived is kept. Once polled, bytes wait in the
// driver until the poller's tick asks for them: no wake-up of the event loop for every byte,
// and a failed line is noticed at the next tick.
class SerialLink : public QObject {
    Q_OBJECT
public:
    enum class Error {
        None,
        NotFound, // the port number names no device
        InUse,    // held by another program, or access refused
        Other,    // any other failure to open: not a serial device, settings refused
    };

    static constexpr qint64 kReceiveBufferSize = 1024;

    explicit SerialLink(QObject *parent = nullptr);
    ~SerialLink() override;

    int portNumber() const { return m_portNumber; }
    // Fails with NotFound for numbers outside 1..255; the number is then not changed.
    Error setPortNumber(int number);
    // Opens this device path instead of the port number's device; an empty path goes back to
    // the number. Nothing is looked up until the next open.
    void setDevicePath(const QString &path) { m_devicePath = path; }

    Error open();
    void close();
    bool isOpen() const;

    // Writes the block in one call. False when the port is closed or refuses the bytes.
    bool write(const QByteArray &bytes);

    // The receive poller asks for the waiting count at every tick from now on, and for the
    // port's whole life, also after it is closed and opened again.
    void pollReception();
    bool isPolled() const { return m_polled; }

    // Asks for one `arrived()` when the poller has something to look at again: bytes (or a
    // hang-up) on the open polled line, the port opened, or bytes kept from a port that failed.
    // For a poller that found nothing waiting: it can sleep instead of asking every tick.
    void armArrival();

    // The received bytes waiting to be read; 0 on a closed port.
    qint64 bytesWaiting();
    // Takes every waiting byte at once.
    QByteArray readAll();

    QString deviceName() const;
    // The device that the last open() tried, as the system names it after any links; empty
    // when the port number named none.
    QString devicePath() const { return m_device; }

signals:
    // The open port failed under the console (unplugged, hung up) and has been closed.
    void lost();
    // Once for each armArrival().
    void arrived();

private:
    // The platform's port and what watches it (seriallink_unix.cpp, seriallink_win.cpp). What
    // both platforms do alike is in seriallink.cpp, on the platform's steps below.
    struct Port;

    void closeAfterFailure();
    void failed();
    void fireArrival();

    // The platform's steps.
    // Opens `device` with the line settings and both modem lines asserted.
    Error openDevice(const QString &device);
    // Closes the open port and ends its watch; what it held is dropped.
    void closeDevice();
    // The waiting bytes are asked of the port now.
    bool readable() const;
    // What the port itself took off the line, ahead of the driver's bytes.
    qint64 portBuffered() const;
    void takePortBuffer(QByteArray &block);
    // The count of bytes the driver holds; a port that fails the asking has failed().
    qint64 driverCount();
    // Reads up to `max` of the driver's bytes into `into`: how many it read. A failed read has
    // failed().
    qint64 readDriver(char *into, qint64 max);
    // Starts the watch that fires arrived(), or stops it firing until it is started again.
    void watchLine();
    void pauseWatch();

    std::unique_ptr<Port> m_port;
    int m_portNumber = 1;
    QString m_devicePath;
    QString m_device;
    // Bytes that had reached the receive buffer when the port failed: they were received
    // while the port was open, so they are still handed out rather than dropped with it.
    QByteArray m_tail;
    bool m_failurePending = false;
    bool m_polled = false;
    bool m_arrivalArmed = false;
};

} // namespace tilt
