#pragma once

namespace tilt {

// The close boxes of the program's windows, taken from the window system before Qt's own
// handling of them. On X11 a window manager's close box is a WM_DELETE_WINDOW message; Debian's
// Qt 6.4 was seen to drop it between taking it from the X connection and the window's close
// event, so that the console's window stayed up and the program ran on. The message is taken
// where Qt's X11 code first hands it on, and the window it names is closed as by close() (the
// path a quit signal takes), unless a visible modal dialog holds the program, which keeps the
// close boxes of the windows it blocks as Qt does. Elsewhere the window system's own path is
// kept. Installed once, after the QApplication.
void takeCloseBoxes();

} // namespace tilt
