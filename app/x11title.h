#pragma once

class QWidget;

namespace tilt {

// On X11, Qt puts the application's name in the title bar of a window whose title is empty.
// An empty caption is the console's own (an empty caption file): after every change of the
// title and once the window exists, this writes the title properties of the X window
// (_NET_WM_NAME and WM_NAME) empty again. Nothing happens on other window systems, before
// the window exists, or while the title is not empty.
void keepEmptyTitle(QWidget *window);

} // namespace tilt
