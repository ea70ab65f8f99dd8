#include "app/startconsole.h"

#include <cstdio>

#include <windows.h>

namespace tilt {

namespace {

bool redirected(DWORD which)
{
    const HANDLE h = GetStdHandle(which);
    return h != nullptr && h != INVALID_HANDLE_VALUE && GetFileType(h) != FILE_TYPE_UNKNOWN;
}

bool g_errorRead = true;

} // namespace

void useStartingConsole()
{
    const bool out = redirected(STD_OUTPUT_HANDLE);
    const bool err = redirected(STD_ERROR_HANDLE);
    g_errorRead = err;
    if ((out && err) || !AttachConsole(ATTACH_PARENT_PROCESS))
        return; // both go somewhere already, or started by a double click: no prompt to write to
    if (!out)
        std::freopen("CONOUT$", "w", stdout);
    if (!err) {
        std::freopen("CONOUT$", "w", stderr);
        g_errorRead = true;
    }
}

bool standardErrorIsRead()
{
    return g_errorRead;
}

} // namespace tilt
