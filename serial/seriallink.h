#pragma once

#include "protocol/framing.h"

#include <QByteArray>
#include <QObject>

#include <memory>
#include <vector>

namespace tilt {

// The one serial port of the console: 9600 baud, 8 data bits, no parity, 1 stop bit, no flow
// control, a 1024-byte receive buffer. Bytes reach the caller unchanged, zero bytes kept.
//
// Until receiving starts, the port keeps what arrives (up to its buffer), and a line that hangs
// up is noticed at once; bytesWaiting() and readAll() take it. Once receiving, the line is read
// on a thread of its own as bytes come, stamped there, and cut into frames by a framing, so that
// nothing the program's own thread does (a dialog, a repaint, a busy machine) holds up the line
// or cuts a frame: the frames reach the program's thread whole, in order, with the time of
// their last byte.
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

    // The sensor's line is 9600 8N1; a Modbus line may be set otherwise (eight data bits always).
    struct LineSettings {
        enum class Parity { None, Even, Odd };
        int baud = 9600;
        Parity parity = Parity::None;
        int stopBits = 1;
    };

    explicit SerialLink(QObject *parent = nullptr);
    ~SerialLink() override;

    int portNumber() const { return m_portNumber; }
    // Fails with NotFound for numbers outside 1..255; the number is then not changed.
    Error setPortNumber(int number);
    // Opens this device path instead of the port number's device; an empty path goes back to
    // the number. Nothing is looked up until the next open.
    void setDevicePath(const QString &path) { m_devicePath = path; }
    // Taken at the next open.
    void setLineSettings(const LineSettings &settings) { m_settings = settings; }

    Error open();
    void close();
    bool isOpen() const;

    // Writes the block in one call. False when the port is closed or refuses the bytes.
    bool write(const QByteArray &bytes);

    // From now on, for the port's whole life (also after it is closed and opened again), the
    // line is read on the reader's thread and cut by `framing`, which is reset at every open.
    // The framing is not owned and outlives the link; only the reader's thread uses it.
    void startReceiving(Framing &framing);
    // The reader ends and the framing is let go; the port keeps what arrives from now on.
    void stopReceiving();
    bool isReceiving() const { return m_framing != nullptr; }

    // A unit the reader cut, with the wall-clock time of its last byte.
    struct Received {
        FramedUnit unit;
        qint64 wallMs = 0;
    };
    // Everything cut since the last take, in order. After received(), on the link's thread; a
    // close hands out what had reached the port before it.
    std::vector<Received> takeReceived();

    // Not receiving: the received bytes waiting to be read; 0 on a closed port.
    qint64 bytesWaiting();
    // Not receiving: takes every waiting byte at once.
    QByteArray readAll();

    QString deviceName() const;
    // The device that the last open() tried, as the system names it after any links; empty
    // when the port number named none.
    QString devicePath() const { return m_device; }

signals:
    // The open port failed under the console (unplugged, hung up) and has been closed.
    void lost();
    // Units wait in takeReceived(): once for any number of them.
    void received();

private:
    // The platform's port and what watches it (seriallink_unix.cpp, seriallink_win.cpp). What
    // both platforms do alike is in seriallink.cpp, on the platform's steps below.
    struct Port;
    struct Reader;

    void closeAfterFailure();
    void failed();

    // The reader's thread, on an open port of a receiving link.
    void startReader();
    void stopReader();
    void readLoop();
    void hand(std::vector<FramedUnit> &units, qint64 nowNs, qint64 wallMs);

    // The platform's steps.
    // Opens `device` with the line settings and both modem lines asserted.
    Error openDevice(const QString &device);
    // Closes the open port; what it held is dropped.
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

    // The platform's steps of the reader. prepareReader() runs on the link's thread before the
    // reader starts: the port reads nothing itself from then on, and what it took is handed
    // to the reader first. wakeReader() may be called from any thread; the others run on the
    // reader's own.
    enum class LineWait { Bytes, Timeout, Stopped, Failed };
    void prepareReader(QByteArray &taken);
    // Waits up to `timeoutNs` (-1: for as long as it takes) for bytes or a stop.
    LineWait waitForLine(qint64 timeoutNs);
    // What is waiting, up to `max`: how many bytes; -1 when the line failed.
    qint64 readLine(char *into, qint64 max);
    void wakeReader();
    void endReader();

    std::unique_ptr<Port> m_port;
    std::unique_ptr<Reader> m_reader;
    Framing *m_framing = nullptr;
    int m_portNumber = 1;
    QString m_devicePath;
    QString m_device;
    LineSettings m_settings;
    // Bytes that had reached the receive buffer when the port failed: they were received
    // while the port was open, so they are still handed out rather than dropped with it.
    QByteArray m_tail;
    bool m_failurePending = false;
    quint64 m_opened = 0; // opens so far: a reader's failure is its own port's
};

} // namespace tilt
