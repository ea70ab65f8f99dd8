#pragma once

#include "bench/proc.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct xcb_connection_t;

namespace tilt::bench {

// A private X server (Xvfb on a display it picks itself) for the console's window, with the
// harness's own connection to it that sees every top-level window being mapped, and clicks
// sent as real X input by xdotool.
class XServer {
public:
    XServer();
    ~XServer();
    XServer(const XServer &) = delete;
    XServer &operator=(const XServer &) = delete;

    const std::string &display() const { return m_display; }
    pid_t pid() const { return m_xvfb.pid(); }

    // Waits until a top-level window whose _NET_WM_PID is `pid` has been mapped, calling
    // `poll` about every 0.2 ms meanwhile. Returns the window and the monotonic time at which
    // its MapNotify arrived, or window 0 at the deadline.
    struct Mapped {
        std::uint32_t window = 0;
        std::int64_t atNs = 0;
    };
    Mapped waitForWindow(pid_t pid, std::int64_t deadlineNs, const std::function<void()> &poll = {});

    // A left click at (x, y) in the window's coordinates. False when xdotool failed. `wait`
    // is called over and over while xdotool runs (it takes tens of ms), and should block a
    // little each time.
    bool click(std::uint32_t window, int x, int y, const std::function<void()> &wait);
    // A key (an X keysym name, "F2") pressed and released where the focus is (the window
    // clicked last), likewise.
    bool key(const std::string &keysym, const std::function<void()> &wait);
    // The same with the focus put on `window` first.
    bool keyIn(std::uint32_t window, const std::string &keysym, const std::function<void()> &wait);

private:
    bool xdotool(std::vector<std::string> args, const std::function<void()> &wait);
    std::uint32_t windowPid(std::uint32_t window);

    Child m_xvfb;
    std::string m_display;
    std::string m_xdotool;
    xcb_connection_t *m_conn = nullptr;
    std::uint32_t m_pidAtom = 0;
};

} // namespace tilt::bench
