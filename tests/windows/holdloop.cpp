// Holds another program's window in Windows' own move or size loop for a while, as a user who
// drags its title bar or its edge does: the window's thread runs the loop inside DefWindowProc
// until the drag ends. The loop is begun as the window menu's 移动/大小 (the keyboard's way,
// WM_SYSCOMMAND), stepped with the arrow keys, so that the window moves or grows while it is
// held, and ended with Enter.
//
//   tilt-holdloop <title> move|size <ms>
//
// <title>: the start of the visible top-level window's title. Prints what it held and exits 0;
// exits 1 when the window is not found or its thread never entered the loop, or left it early.
#include <windows.h>

#include <cstdio>
#include <cwchar>

namespace {

struct Search {
    const wchar_t *prefix = nullptr;
    HWND found = nullptr;
};

BOOL CALLBACK visit(HWND hwnd, LPARAM param)
{
    auto *s = reinterpret_cast<Search *>(param);
    if (!IsWindowVisible(hwnd) || GetWindow(hwnd, GW_OWNER))
        return TRUE;
    wchar_t title[512] = {};
    GetWindowTextW(hwnd, title, 512);
    if (std::wcsncmp(title, s->prefix, std::wcslen(s->prefix)) == 0) {
        s->found = hwnd;
        return FALSE;
    }
    return TRUE;
}

bool inLoop(DWORD thread, HWND hwnd)
{
    GUITHREADINFO info{};
    info.cbSize = sizeof info;
    return GetGUIThreadInfo(thread, &info) && (info.flags & GUI_INMOVESIZE) && info.hwndMoveSize == hwnd;
}

void key(HWND hwnd, WPARAM vk)
{
    PostMessageW(hwnd, WM_KEYDOWN, vk, 1);
    PostMessageW(hwnd, WM_KEYUP, vk, LPARAM(0xC0000001));
}

int fail(const char *what)
{
    std::fprintf(stderr, "tilt-holdloop: %s\n", what);
    return 1;
}

} // namespace

int main()
{
    int argc = 0;
    wchar_t **argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (!argv || argc != 4 || (std::wcscmp(argv[2], L"move") != 0 && std::wcscmp(argv[2], L"size") != 0))
        return fail("usage: tilt-holdloop <title> move|size <ms>");
    const bool move = std::wcscmp(argv[2], L"move") == 0;
    const DWORD holdMs = DWORD(std::wcstoul(argv[3], nullptr, 10));

    Search search{argv[1]};
    for (int i = 0; i < 100 && !search.found; ++i) {
        EnumWindows(visit, LPARAM(&search));
        if (!search.found)
            Sleep(100);
    }
    if (!search.found)
        return fail("no visible window has that title");
    const HWND hwnd = search.found;
    const DWORD thread = GetWindowThreadProcessId(hwnd, nullptr);
    RECT before{};
    GetWindowRect(hwnd, &before);

    PostMessageW(hwnd, WM_SYSCOMMAND, move ? SC_MOVE : SC_SIZE, 0);
    // A size loop begun from the keyboard waits for an arrow that picks the edge: the right one.
    if (!move)
        key(hwnd, VK_RIGHT);
    const DWORD begun = GetTickCount();
    while (!inLoop(thread, hwnd)) {
        if (GetTickCount() - begun > 10000)
            return fail("the window's thread did not enter the loop");
        Sleep(10);
    }

    // Held, stepping the window every 100 ms: right and back for a move, wider and back for a
    // size, as a hand on the mouse does.
    const DWORD start = GetTickCount();
    int steps = 0;
    bool changed = false;
    while (GetTickCount() - start < holdMs) {
        key(hwnd, (steps / 5) % 2 == 0 ? VK_RIGHT : VK_LEFT);
        ++steps;
        Sleep(100);
        if (!inLoop(thread, hwnd))
            return fail("the window's thread left the loop before it was ended");
        RECT now{};
        GetWindowRect(hwnd, &now);
        changed = changed || now.left != before.left || now.right != before.right;
    }
    const DWORD held = GetTickCount() - start;
    key(hwnd, VK_RETURN);
    const DWORD ending = GetTickCount();
    while (inLoop(thread, hwnd)) {
        if (GetTickCount() - ending > 10000)
            return fail("the loop did not end on Enter");
        Sleep(10);
    }
    if (!changed)
        return fail("the window did not move or change its size while held");
    std::printf("held the %s loop %lu ms, %d steps\n", move ? "move" : "size", static_cast<unsigned long>(held), steps);
    return 0;
}
