// tilt-slowwrite: a preloaded library that makes every write(2) to the measurement log wait
// first, as on a slow disk (a network home, a USB stick), to measure what that costs the
// console. Start the console with LD_PRELOAD=<this library>; TILT_SLOW_WRITE_MS sets the wait
// (default 30 ms). A file counts as the log when its name holds "倾角数据记录": the working
// log, an archive, a rescue file.
#include <dlfcn.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/types.h>
#include <unistd.h>

namespace {

using WriteFn = ssize_t (*)(int, const void *, size_t);

WriteFn realWrite()
{
    static WriteFn fn = reinterpret_cast<WriteFn>(dlsym(RTLD_NEXT, "write"));
    return fn;
}

long delayMs()
{
    static const long ms = [] {
        const char *v = std::getenv("TILT_SLOW_WRITE_MS");
        return v ? std::strtol(v, nullptr, 10) : 30L;
    }();
    return ms;
}

bool isLog(int fd)
{
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[4096];
    const ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0)
        return false;
    target[n] = '\0';
    return std::strstr(target, "倾角数据记录") != nullptr;
}

} // namespace

extern "C" ssize_t write(int fd, const void *buf, size_t count)
{
    const int saved = errno;
    if (delayMs() > 0 && isLog(fd)) {
        timespec t{delayMs() / 1000, (delayMs() % 1000) * 1000000L};
        while (nanosleep(&t, &t) != 0 && errno == EINTR) {
        }
    }
    errno = saved;
    return realWrite()(fd, buf, count);
}
