#include "serial/seriallink.h"
#include "serial/serialreader.h"

#include "serial/portlock.h"

#include <QLockFile>
#include <QTimer>

#include <windows.h>

#include <algorithm>

namespace tilt {

// The port on the plain Win32 serial calls. Reads never wait: with ReadIntervalTimeout at
// MAXDWORD and no total timeout, a read returns at once with what is waiting, and
// ClearCommError's cbInQue is what waits. The reader's thread waits for bytes with
// WaitCommEvent. Overlapped I/O throughout, since that wait must not hold up the writes of the
// link's thread on the same handle.
struct SerialLink::Port {
    HANDLE handle = INVALID_HANDLE_VALUE;
    QString name;
    std::unique_ptr<QLockFile> lock; // while open: who holds the port, for a second opener

    // The reader's pending WaitCommEvent, and the event that stops its wait.
    HANDLE waitEvent = nullptr;
    HANDLE stopEvent = nullptr;
    OVERLAPPED waitOverlapped{};
    DWORD waitMask = 0;
    bool waitPending = false;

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
        if (stopEvent) {
            CloseHandle(stopEvent);
            stopEvent = nullptr;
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
    stopReader();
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
        dcb.BaudRate = DWORD(m_settings.baud);
        dcb.ByteSize = 8;
        dcb.Parity = m_settings.parity == LineSettings::Parity::Even  ? EVENPARITY
                     : m_settings.parity == LineSettings::Parity::Odd ? ODDPARITY
                                                                      : NOPARITY;
        dcb.StopBits = m_settings.stopBits == 2 ? TWOSTOPBITS : ONESTOPBIT;
        dcb.fBinary = TRUE;
        dcb.fParity = m_settings.parity == LineSettings::Parity::None ? FALSE : TRUE;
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

void SerialLink::prepareReader(QByteArray &)
{
    Port &p = *m_port;
    p.waitEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    p.stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    p.waitPending = false;
    SetCommMask(p.handle, EV_RXCHAR | EV_ERR);
}

SerialLink::LineWait SerialLink::waitForLine(qint64 timeoutNs)
{
    Port &p = *m_port;
    if (!p.waitEvent || !p.stopEvent)
        return LineWait::Failed;
    const auto waiting = [&p]() -> qint64 {
        COMSTAT stat{};
        DWORD errors = 0;
        // A vanished device (an unplugged adapter) refuses every call from then on.
        return ClearCommError(p.handle, &errors, &stat) ? qint64(stat.cbInQue) : -1;
    };
    for (;;) {
        const qint64 now = waiting();
        if (now < 0)
            return LineWait::Failed;
        if (now > 0)
            return LineWait::Bytes;
        if (!p.waitPending) {
            p.waitOverlapped = OVERLAPPED{};
            p.waitOverlapped.hEvent = p.waitEvent;
            p.waitMask = 0;
            ResetEvent(p.waitEvent);
            if (WaitCommEvent(p.handle, &p.waitMask, &p.waitOverlapped))
                continue; // an event already: look at the count again
            if (GetLastError() != ERROR_IO_PENDING)
                return LineWait::Failed;
            p.waitPending = true;
            // Bytes that came before the wait began raise no event of their own.
            const qint64 raced = waiting();
            if (raced != 0)
                return raced > 0 ? LineWait::Bytes : LineWait::Failed;
        }
        const DWORD timeoutMs = timeoutNs < 0 ? INFINITE : DWORD((timeoutNs + 999'999) / 1'000'000);
        const HANDLE handles[2] = {p.waitEvent, p.stopEvent};
        switch (WaitForMultipleObjects(2, handles, FALSE, timeoutMs)) {
        case WAIT_OBJECT_0: {
            DWORD ignored = 0;
            GetOverlappedResult(p.handle, &p.waitOverlapped, &ignored, FALSE);
            p.waitPending = false;
            continue;
        }
        case WAIT_OBJECT_0 + 1:
            return LineWait::Stopped;
        case WAIT_TIMEOUT:
            return LineWait::Timeout;
        default:
            return LineWait::Failed;
        }
    }
}

qint64 SerialLink::readLine(char *into, qint64 max)
{
    COMSTAT stat{};
    DWORD errors = 0;
    if (!ClearCommError(m_port->handle, &errors, &stat))
        return -1;
    const DWORD want = DWORD(std::min<qint64>(max, qint64(stat.cbInQue)));
    if (want == 0)
        return 0;
    DWORD n = 0;
    if (!m_port->transfer(true, into, want, &n))
        return -1;
    return qint64(n);
}

void SerialLink::wakeReader()
{
    if (m_port->stopEvent)
        SetEvent(m_port->stopEvent);
}

void SerialLink::endReader()
{
    // The pending wait is over before its OVERLAPPED and events go.
    m_port->endWait();
}

} // namespace tilt
