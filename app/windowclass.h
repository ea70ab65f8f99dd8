#pragma once

#include <QByteArray>

class QWidget;

namespace tilt {

// Makes `className` the class part of the window's X11 WM_CLASS, so that desktops find the
// window's desktop entry (its icon, its menu name) by it; the instance part stays the one Qt
// gave (the program's name, or -name / RESOURCE_NAME). Creates the native window if need be
// and must run before the window is first shown: window managers read WM_CLASS when a window
// is mapped. Does nothing off X11; on Wayland the desktop file name is the app id already.
void setX11WindowClass(QWidget &window, const QByteArray &className);

} // namespace tilt
