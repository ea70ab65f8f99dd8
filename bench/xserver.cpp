/*
 * Starts a private Xvfb and connects to it with xcb to see windows appear, while input comes from
 * one xdotool process per action. The root subscription made in the constructor has to exist
 * before a client maps its window, because waitForWindow learns of windows from those events
 * alone. The input methods share one runner, which points xdotool at this server through DISPLAY.
 * Trouble with the server throws BenchError, while a failed input action returns false.
 */
#include "bench/xserver.h"

#include <xcb/xcb.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/wait.h>

namespace tilt::bench {

XServer::XServer()
{
    const std::string xvfb = findOnPath("Xvfb");
    m_xdotool = findOnPath("xdotool");
    if (xvfb.empty() || m_xdotool.empty())
        throw BenchError("Xvfb and xdotool are needed (scripts/setup installs them)");

    // Xvfb chooses a free display and tells its number on the descriptor given, so that
    // parallel runs never fight over one.
    SpawnSpec launch;
    // "-displayfd 1" sends the number to standard output, so it depends on the pipe requested
    // next.
    launch.argv = {xvfb, "-displayfd", "1", "-screen", "0", "800x600x24", "-nolisten", "tcp"};
    launch.pipeStdout = true;
    m_xvfb = Child(launch);
    // Xvfb writes the number once it accepts connections, so this read is also the wait for
    // startup.
    const std::optional<std::string> number = m_xvfb.readLine(monoNs() + 30 * kNsPerSecond);
    if (!number || number->empty())
        throw BenchError("Xvfb did not start");
    m_display = ':' + *number;

    int screenNumber = 0;
    // xcb_connect reports failure inside the object it returns, not by a null pointer, hence the
    // separate check.
    m_conn = xcb_connect(m_display.c_str(), &screenNumber);
    if (xcb_connection_has_error(m_conn))
        throw BenchError("cannot connect to the X server at " + m_display);
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(m_conn));
    for (int i = 0; i < screenNumber; ++i)
        xcb_screen_next(&it);
    // Substructure notification on the root reports every top-level window's MapNotify; there
    // is no window manager in between.
    const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(m_conn, it.data->root, XCB_CW_EVENT_MASK, &mask);

    static constexpr char kPidName[] = "_NET_WM_PID";
    // The 0 creates the atom if no client has used the name yet. The reply belongs to the caller
    // and must be freed.
    xcb_intern_atom_reply_t *atom = xcb_intern_atom_reply(
        m_conn, xcb_intern_atom(m_conn, 0, std::uint16_t(std::strlen(kPidName)), kPidName), nullptr);
    if (!atom)
        throw BenchError("the X server does not answer");
    m_pidAtom = atom->atom;
    std::free(atom);
    xcb_flush(m_conn);
}

XServer::~XServer()
{
    if (m_conn)
        xcb_disconnect(m_conn);
    m_xvfb.stop(SIGTERM, 3 * kNsPerSecond);
}

std::uint32_t XServer::windowPid(std::uint32_t window)
{
    // Asks for one 32-bit item. A window without the property, or one already destroyed, yields
    // pid 0, which matches no client.
    xcb_get_property_reply_t *r = xcb_get_property_reply(
        m_conn, xcb_get_property(m_conn, 0, window, m_pidAtom, XCB_ATOM_CARDINAL, 0, 1), nullptr);
    std::uint32_t pid = 0;
    if (r && xcb_get_property_value_length(r) >= 4)
        std::memcpy(&pid, xcb_get_property_value(r), 4);
    std::free(r);
    return pid;
}

XServer::Mapped XServer::waitForWindow(pid_t pid, std::int64_t deadlineNs, const std::function<void()> &poll)
{
    const int fd = xcb_get_file_descriptor(m_conn);
    while (monoNs() < deadlineNs) {
        // Before the events: what `poll` watches happened before a MapNotify that is already
        // waiting, and a harness that was descheduled must not see them the other way round.
        if (poll)
            poll();
        // Empties xcb's own queue before sleeping: events read in during windowPid's round trip no
        // longer show on the socket, so ppoll would not wake for them.
        while (xcb_generic_event_t *e = xcb_poll_for_event(m_conn)) {
            // Taken before windowPid, whose round trip would otherwise count towards the reported
            // time.
            const std::int64_t at = monoNs();
            Mapped found;
            // The top bit marks events sent by another client; masking it leaves the event code.
            if ((e->response_type & 0x7f) == XCB_MAP_NOTIFY) {
                const auto *map = reinterpret_cast<const xcb_map_notify_event_t *>(e);
                if (windowPid(map->window) == std::uint32_t(pid))
                    found = {map->window, at};
            }
            std::free(e);
            if (found.window)
                return found;
        }
        // A null event can mean an empty queue or a dead connection; this tells them apart.
        if (xcb_connection_has_error(m_conn))
            throw BenchError("lost the X server");
        pollfd p{fd, POLLIN, 0};
        const timespec wait{0, 200'000};
        ::ppoll(&p, 1, &wait, nullptr);
    }
    return {};
}

bool XServer::click(std::uint32_t window, int x, int y, const std::function<void()> &wait)
{
    return xdotool({"mousemove", "--window", std::to_string(window), std::to_string(x), std::to_string(y), "click", "1"},
                   wait);
}

bool XServer::key(const std::string &keysym, const std::function<void()> &wait)
{
    // XTEST input, as a keyboard gives it: xdotool's --window would send a synthetic event.
    return xdotool({"key", keysym}, wait);
}

bool XServer::keyIn(std::uint32_t window, const std::string &keysym, const std::function<void()> &wait)
{
    // --sync holds the key back until the focus has moved, or it could reach the previous window.
    return xdotool({"windowfocus", "--sync", std::to_string(window), "key", keysym}, wait);
}

bool XServer::xdotool(std::vector<std::string> args, const std::function<void()> &wait)
{
    SpawnSpec launch;
    launch.argv = {m_xdotool};
    launch.argv.insert(launch.argv.end(), args.begin(), args.end());
    launch.env = environmentWith({{"DISPLAY", m_display}});
    Child xdotool(launch);
    const std::int64_t deadline = monoNs() + 20 * kNsPerSecond;
    while (xdotool.running() && monoNs() < deadline)
        wait();
    if (!xdotool.stop(SIGKILL, kNsPerSecond))
        return false;
    const int status = *xdotool.status();
    // A child ended by a signal, such as the SIGKILL after 20 s, fails WIFEXITED and gives false.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace tilt::bench
