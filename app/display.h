#pragma once

#include "app/commandline.h"

#include <string>

namespace tilt {

// Whether the window system that Qt will choose can show a window, decided before Qt starts
// (Qt aborts with a core dump when none can). Qt's choice is followed: -platform, else
// QT_QPA_PLATFORM, else Wayland when the session is one and then X11. X11 and Wayland are
// asked by a connection to their display; other platforms (offscreen, vnc, ...) need none.
// Empty when one answers, else why none does, as one sentence.
std::string displayProblem(const CommandLine &line);

// The platform that draws a picture or writes a CSV of kept files without a window: one that
// needs no display and still has the system's fonts (Qt's offscreen platform has none on
// Windows, where every glyph would be an empty box).
const char *batchPlatform();

// Held over the construction of QApplication: Qt's complaint that no platform could be
// started (a display that went away since the check, a platform that is not installed) ends
// the program with one line and exit status 1 instead of an abort. Qt's other messages of
// the start wait and are passed on when it succeeded.
class WindowSystemStart {
public:
    WindowSystemStart();
    ~WindowSystemStart();
    WindowSystemStart(const WindowSystemStart &) = delete;
    WindowSystemStart &operator=(const WindowSystemStart &) = delete;

    // The start succeeded: the messages held are passed on and the guard lets go.
    void done();
};

} // namespace tilt
