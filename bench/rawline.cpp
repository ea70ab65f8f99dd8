/*
 * Opens a serial line, sets it up when it is a terminal and writes command frames to the
 * descriptor, with failures reported on stderr under the calling program's name.
 */
#include "bench/rawline.h"

#include "protocol/frames.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace tilt::bench {

int openRawLine(const char *program, const char *device)
{
    const int fd = ::open(device, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "%s: cannot open %s: %s\n", program, device, std::strerror(errno));
        return -1;
    }
    termios tio{};
    // A device without terminal settings is left as it is, and its descriptor is still returned.
    if (::tcgetattr(fd, &tio) == 0) {
        ::cfmakeraw(&tio);
        ::cfsetispeed(&tio, B9600);
        ::cfsetospeed(&tio, B9600);
        tio.c_cflag |= CLOCAL | CREAD;
        ::tcsetattr(fd, TCSANOW, &tio);
    }
    return fd;
}

void sendCommands(const char *program, int fd, const std::vector<std::uint8_t> &codes)
{
    for (std::uint8_t code : codes) {
        const CommandFrame frame = commandFrame(2, code);
        // A short write counts as failed too; the codes after it are still sent.
        if (::write(fd, frame.data(), frame.size()) != ssize_t(frame.size()))
            std::fprintf(stderr, "%s: cannot write a command frame\n", program);
    }
}

} // namespace tilt::bench
