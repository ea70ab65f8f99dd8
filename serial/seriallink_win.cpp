#include "serial/seriallink.h"

#include "serial/portlock.h"

#include <QLockFile>
#include <QTimer>
#include <QWinEventNotifier>

#include <windows.h>

namespace tilt {

// The port on the plain Win32 serial calls. Reads never wait: with ReadIntervalTimeout at
// MAXDWORD and no total timeout, a read returns at once with what is waiting, and
// ClearCommError's cbInQue is the count the poller asks for. Overlapped I/O throughout, since
// a sleeping poller's WaitCommEvent must not hold up reads and writes on the same handle.
struct SerialLink::Port {
    HANDLE handle = INVALID_HANDLE_VALUE;
    QString name;
    std::unique_ptr<QLockFile> lock; // while open: who holds the port, for a second opener

    // The pending WaitCommEvent of a sleeping poller, and what watches its event.
    HANDLE waitEvent = nullptr;
    OVERLAPPED waitOverlapped{};
    DWORD waitMask = 0;
    bool waitPending = false;
    QWinEventNotifier *lineWatch = nullptr;

    bool isOpen() const { return handle != INVALID_HANDLE_VALUE; }

    // One overlapped transfer, waited for. False on any failure of the call or the transfer.
    bool transfer(bool reading, char *data, DWORD size, DWORD *done)
    {
        OVERLAPPED ov{};
        ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (!ov.hEvent)
            return false;
        BOOL ok = reading ? ReadFile(handle, data, size, nullptr, &ov)
                          : WriteFile(handle, data, size, nullptr, &ov);
        if (!ok && GetLastError() == ERROR_IO_PENDING)
            ok = TRUE;
        if (ok)
            ok = GetOverlappedResult(handle, &ov, done, TRUE);
        CloseHandle(ov.hEvent);
        return ok;
    }

    void endWait()
    {
        delete lineWatch;
        lineWatch = nullptr;
        if (waitPending && isOpen()) {
            // A cleared mask completes the pending wait; it must be over before its OVERLAPPED
            // and event go.
            SetCommMask(handle, 0);
            DWORD ignored = 0;
            GetOverlappedResult(handle, &waitOverlapped, &ignored, TRUE);
        }
        waitPending = false;
        if (waitEvent) {
            CloseHandle(waitEvent);
            waitEvent = nullptr;
        }
    }

    void closeHandle()
    {
        endWait();
        if (isOpen()) {
            CloseHandle(handle);
            handle = INVALID_HANDLE_VALUE;
        }
        lock.reset();
    }
};

SerialLink::SerialLink(QObject *parent) : QObject(parent), m_port(std::make_unique<Port>()) {}

SerialLink::~SerialLink()
{
    m_port->closeHandle();
}

QString SerialLink::deviceName() const
{
    return m_port->name;
}

SerialLink::Error SerialLink::openDevice(const QString &device)
{
    bool held = false;
    std::unique_ptr<QLockFile> lock = takePortLock(device, &held);
    if (held)
        return Error::InUse;
    const HANDLE h = CreateFileW(reinterpret_cast<LPCWSTR>(device.utf16()), GENERIC_READ | GENERIC_WRITE, 0,
                                 nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        switch (GetLastError()) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
            return Error::NotFound;
        case ERROR_ACCESS_DENIED: // how Windows reports a COM port that another program holds
        case ERROR_SHARING_VIOLATION:
            return Error::InUse;
        default:
            return Error::Other;
        }
    }

    SetupComm(h, DWORD(kReceiveBufferSize), DWORD(kReceiveBufferSize));
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXDWORD;
    // A write that the line cannot take within a second fails rather than holding the window.
    timeouts.WriteTotalTimeoutConstant = 1000;
    bool ok = GetCommState(h, &dcb);
    if (ok) {
        dcb.BaudRate = CBR_9600;
        dcb.ByteSize = 8;
        dcb.Parity = NOPARITY;
        dcb.StopBits = ONESTOPBIT;
        dcb.fBinary = TRUE;
        dcb.fParity = FALSE;
        dcb.fOutxCtsFlow = FALSE;
        dcb.fOutxDsrFlow = FALSE;
        // Both modem lines asserted while open.
        dcb.fDtrControl = DTR_CONTROL_ENABLE;
        dcb.fRtsControl = RTS_CONTROL_ENABLE;
        dcb.fDsrSensitivity = FALSE;
        dcb.fOutX = FALSE;
        dcb.fInX = FALSE;
        dcb.fNull = FALSE; // zero bytes are data
        dcb.fErrorChar = FALSE;
        dcb.fAbortOnError = FALSE;
        ok = SetCommState(h, &dcb) && SetCommTimeouts(h, &timeouts);
    }
    if (!ok) {
        CloseHandle(h);
        return Error::Other;
    }
    m_port->handle = h;
    m_port->name = device;
    m_port->lock = std::move(lock);
    return Error::None;
}

void SerialLink::closeDevice()
{
    m_port->closeHandle();
}

bool SerialLink::isOpen() const
{
    return m_port->isOpen();
}

bool SerialLink::write(const QByteArray &bytes)
{
    if (!m_port->isOpen())
        return false;
    QByteArray copy = bytes;
    DWORD written = 0;
    if (!m_port->transfer(false, copy.data(), DWORD(copy.size()), &written) || written != DWORD(copy.size())) {
        failed();
        return false;
    }
    return true;
}

void SerialLink::pollReception()
{
    // The driver keeps what arrives until it is read, polled or not.
    m_polled = true;
}

void SerialLink::watchLine()
{
    Port &p = *m_port;
    if (!p.waitEvent) {
        p.waitEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (!p.waitEvent || !SetCommMask(p.handle, EV_RXCHAR | EV_ERR)) {
            failed();
            return;
        }
        p.lineWatch = new QWinEventNotifier(p.waitEvent, this);
        connect(p.lineWatch, &QWinEventNotifier::activated, this, [this] {
            Port &port = *m_port;
            DWORD ignored = 0;
            GetOverlappedResult(port.handle, &port.waitOverlapped, &ignored, FALSE);
            port.waitPending = false;
            ResetEvent(port.waitEvent);
            // Bytes wait, or the line failed: either way the poller's tick takes it from here.
            if (m_arrivalArmed)
                fireArrival();
        });
    }
    if (!p.waitPending) {
        p.waitOverlapped = OVERLAPPED{};
        p.waitOverlapped.hEvent = p.waitEvent;
        p.waitMask = 0;
        if (WaitCommEvent(p.handle, &p.waitMask, &p.waitOverlapped)) {
            SetEvent(p.waitEvent); // already there: the notifier fires at the next turn
        } else if (GetLastError() == ERROR_IO_PENDING) {
            p.waitPending = true;
        } else {
            failed();
            return;
        }
    }
    p.lineWatch->setEnabled(true);
    // Bytes that came before the wait began raise no event of their own.
    COMSTAT stat{};
    DWORD errors = 0;
    if (ClearCommError(p.handle, &errors, &stat) && stat.cbInQue > 0)
        QTimer::singleShot(0, this, [this] {
            if (m_arrivalArmed)
                fireArrival();
        });
}

void SerialLink::pauseWatch()
{
    if (m_port->lineWatch)
        m_port->lineWatch->setEnabled(false);
}

qint64 SerialLink::driverCount()
{
    if (!m_port->isOpen())
        return 0;
    COMSTAT stat{};
    DWORD errors = 0;
    if (!ClearCommError(m_port->handle, &errors, &stat)) {
        // A vanished device (an unplugged adapter) refuses every call from then on.
        failed();
        return 0;
    }
    return qint64(stat.cbInQue);
}

// A handle that failed is not asked again: its close is on its way.
bool SerialLink::readable() const
{
    return m_port->isOpen() && !m_failurePending;
}

// The driver keeps every byte until it is read: the port holds none of its own.
qint64 SerialLink::portBuffered() const
{
    return 0;
}

void SerialLink::takePortBuffer(QByteArray &) {}

qint64 SerialLink::readDriver(char *into, qint64 max)
{
    DWORD n = 0;
    if (!m_port->transfer(true, into, DWORD(max), &n))
        failed();
    return qint64(n);
}

} // namespace tilt
