#include "record/wakeup.h"

#include <winsock2.h>
#include <windows.h>

namespace tilt::record {

Wakeup::Wakeup() : m_event(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}

Wakeup::~Wakeup()
{
    if (m_event)
        CloseHandle(m_event);
}

void Wakeup::signal()
{
    SetEvent(m_event); // an auto-reset event holds one wake-up however often it is set
}

Wakeup::Ready Wakeup::wait(int socket, bool wantWrite, int timeoutMs)
{
    Ready ready;
    const DWORD timeout = timeoutMs < 0 ? INFINITE : DWORD(timeoutMs);
    if (socket < 0) {
        WaitForSingleObject(m_event, timeout);
        return ready;
    }
    const auto s = SOCKET(socket);
    // What holds already, first: the socket's events below are told of changes.
    WSAPOLLFD fd{s, short(POLLRDNORM | (wantWrite ? POLLWRNORM : 0)), 0};
    if (WSAPoll(&fd, 1, 0) > 0) {
        // A hang-up or an error is for the read to find.
        ready.readable = fd.revents & (POLLRDNORM | POLLHUP | POLLERR);
        ready.writable = fd.revents & POLLWRNORM;
        WaitForSingleObject(m_event, 0); // a wake-up that came as well is taken by this wait
        return ready;
    }
    const WSAEVENT socketEvent = WSACreateEvent();
    // A connect going on ends with FD_CONNECT, and with FD_WRITE only when it succeeded.
    WSAEventSelect(s, socketEvent, FD_READ | FD_CLOSE | (wantWrite ? FD_WRITE | FD_CONNECT : 0));
    const HANDLE handles[2] = {m_event, socketEvent};
    const DWORD which = WaitForMultipleObjects(2, handles, FALSE, timeout);
    WSANETWORKEVENTS events{};
    if (which == WAIT_OBJECT_0 + 1 && WSAEnumNetworkEvents(s, socketEvent, &events) == 0) {
        ready.readable = events.lNetworkEvents & (FD_READ | FD_CLOSE);
        ready.writable = events.lNetworkEvents & (FD_WRITE | FD_CONNECT);
    }
    // The socket goes back to plain non-blocking use (libmosquitto's own).
    WSAEventSelect(s, nullptr, 0);
    WSACloseEvent(socketEvent);
    return ready;
}

QString connectFailure(int socket)
{
    int error = 0;
    int len = sizeof error;
    if (getsockopt(SOCKET(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&error), &len) != 0)
        error = WSAGetLastError();
    // A reset in the handshake is WSAECONNREFUSED; these come only once the connection stood.
    if (error == 0 || error == WSAECONNRESET || error == WSAECONNABORTED)
        return {};
    wchar_t *text = nullptr;
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                   DWORD(error), 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
    const QString said = text ? QString::fromWCharArray(text).trimmed() : QStringLiteral("error %1").arg(error);
    LocalFree(text);
    return said;
}

} // namespace tilt::record
