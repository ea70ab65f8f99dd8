#include "record/wakeup.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tilt::record {

Wakeup::Wakeup()
{
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
        m_read = fds[0];
        m_write = fds[1];
    }
}

Wakeup::~Wakeup()
{
    if (m_read >= 0)
        ::close(m_read);
    if (m_write >= 0)
        ::close(m_write);
}

void Wakeup::signal()
{
    // A full pipe already holds a wake-up: the byte that did not fit is not needed.
    const char byte = 1;
    while (::write(m_write, &byte, 1) < 0 && errno == EINTR) {
    }
}

Wakeup::Ready Wakeup::wait(int socket, bool wantWrite, int timeoutMs)
{
    pollfd fds[2] = {{m_read, POLLIN, 0}, {socket, short(POLLIN | (wantWrite ? POLLOUT : 0)), 0}};
    const nfds_t n = socket >= 0 ? 2 : 1;
    Ready ready;
    if (::poll(fds, n, timeoutMs) <= 0)
        return ready;
    if (fds[0].revents & POLLIN) {
        char buffer[64];
        while (::read(m_read, buffer, sizeof buffer) > 0) {
        }
    }
    if (n == 2) {
        // A hang-up or an error is for the read to find.
        ready.readable = fds[1].revents & (POLLIN | POLLHUP | POLLERR);
        ready.writable = fds[1].revents & POLLOUT;
    }
    return ready;
}

QString connectFailure(int socket)
{
    int error = 0;
    socklen_t len = sizeof error;
    if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &len) != 0)
        error = errno;
    // A reset in the handshake is ECONNREFUSED; these come only once the connection stood.
    if (error == 0 || error == ECONNRESET || error == EPIPE)
        return {};
    return QString::fromLocal8Bit(std::strerror(error));
}

} // namespace tilt::record
