#include "app/x11title.h"

#include <QWidget>

#include <windows.h>

namespace tilt {

void keepEmptyTitle(QWidget *window)
{
    // Qt puts the application's name in the title bar of a window whose title is empty, on
    // Windows as on X11: the native window's text is made empty again.
    if (!window->windowTitle().isEmpty() || !window->testAttribute(Qt::WA_WState_Created))
        return;
    if (const WId id = window->internalWinId())
        SetWindowTextW(reinterpret_cast<HWND>(id), L"");
}

} // namespace tilt
