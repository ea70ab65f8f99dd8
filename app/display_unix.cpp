/*
 * Finds out whether a window can be shown by listing the platforms Qt would try, in its order, and
 * probing them until one works. A probe opens a connection to the X server or the Wayland socket
 * and closes it at once, so Qt later makes its own. It returns an empty string for success, else a
 * reason; the reasons are joined into one sentence when no platform is left.
 */
#include "app/display.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>
#include <xcb/xcb.h>

namespace tilt {

namespace {

std::string env(const char *name)
{
    const char *v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

std::vector<std::string> split(const std::string &list, char sep)
{
    std::vector<std::string> parts;
    std::size_t from = 0;
    // Empty parts are dropped. For "a;b" the start goes 0, 2, 4; at 4, past the size of 3, the
    // loop ends.
    while (from <= list.size()) {
        const std::size_t to = std::min(list.find(sep, from), list.size());
        if (to > from)
            parts.push_back(list.substr(from, to - from));
        from = to + 1;
    }
    return parts;
}

// Qt 6.4's choice: -platform, else QT_QPA_PLATFORM, else Wayland in a Wayland session (but
// not on GNOME) with X11 after it, else X11.
std::vector<std::string> platforms(const CommandLine &line)
{
    std::string list = line.platform.empty() ? env("QT_QPA_PLATFORM") : line.platform;
    if (list.empty()) {
        list = "xcb";
        if (env("XDG_SESSION_TYPE") == "wayland") {
            // Either variable may name the desktop, in any case and within a list: "ubuntu:GNOME"
            // becomes "ubuntu:gnome" and keeps X11 alone.
            std::string desktops = env("XDG_CURRENT_DESKTOP") + ":" + env("XDG_SESSION_DESKTOP");
            std::transform(desktops.begin(), desktops.end(), desktops.begin(),
                           [](unsigned char c) { return char(std::tolower(c)); });
            if (desktops.find("gnome") == std::string::npos)
                list = "wayland;xcb";
        }
    }
    std::vector<std::string> names;
    for (const std::string &p : split(list, ';'))
        names.push_back(p.substr(0, p.find(':'))); // "xcb:option=value"
    return names;
}

std::string x11Problem(const CommandLine &line)
{
    const std::string name = line.display.empty() ? env("DISPLAY") : line.display;
    if (name.empty())
        return "DISPLAY is not set";
    xcb_connection_t *c = xcb_connect(name.c_str(), nullptr);
    const int error = xcb_connection_has_error(c);
    // xcb_connect returns an object even when it fails, and that too must be released; the error
    // is read first because this frees it.
    xcb_disconnect(c);
    if (error != 0)
        return "the X display " + name + " does not answer or refuses the connection";
    return {};
}

std::string waylandProblem()
{
    std::string name = env("WAYLAND_DISPLAY");
    if (name.empty())
        name = "wayland-0";
    std::string path = name;
    // An absolute name is the socket's path itself; "wayland-1" with /run/user/1000 gives
    // /run/user/1000/wayland-1.
    if (!name.starts_with('/')) {
        const std::string runtime = env("XDG_RUNTIME_DIR");
        if (runtime.empty())
            return "XDG_RUNTIME_DIR is not set, so the Wayland display " + name + " cannot be found";
        path = runtime + "/" + name;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool answered = false;
    // The strict comparison leaves room for the closing zero copied below; a longer path counts as
    // no answer.
    if (fd >= 0 && path.size() < sizeof addr.sun_path) {
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        answered = ::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0;
    }
    if (fd >= 0)
        ::close(fd);
    if (!answered)
        return "the Wayland display " + name + " does not answer";
    return {};
}

} // namespace

std::string displayProblem(const CommandLine &line)
{
    std::string reasons;
    for (const std::string &platform : platforms(line)) {
        std::string problem;
        // Prefixes are compared, so that variants such as "wayland-egl" are probed as well. A
        // platform with neither prefix leaves the problem empty and ends the search as usable.
        if (platform.starts_with("xcb"))
            problem = x11Problem(line);
        else if (platform.starts_with("wayland"))
            problem = waylandProblem();
        if (problem.empty())
            return {};
        if (!reasons.empty())
            reasons += ", and ";
        reasons += problem;
    }
    return "no display to show the window on (" + reasons
        + "); run it in a desktop session, or name a display with --display or DISPLAY";
}

const char *batchPlatform()
{
    return "offscreen"; // fontconfig's fonts, as every window has them
}

} // namespace tilt
