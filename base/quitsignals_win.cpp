#include "base/quitsignals.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <windows.h>

namespace tilt {

// Windows' counterparts of the quit signals: Ctrl+C and Ctrl+Break in the console window ask
// (a second one while the first is handled ends the program at once, as a second SIGINT does);
// the console window closed, log-off and shut-down end the run. The last three end the process
// as soon as their handler returns, so the handler waits there, and the program's own end
// (main returning) ends the process after the run is finished. A program with a window of its
// event loop (Qt's) gets no log-off or shut-down event through the console handler: a hidden
// top-level window on a thread of its own takes WM_QUERYENDSESSION and WM_ENDSESSION for it.
// There is no hang-up on Windows: `hangUp` is never called.

namespace {

std::function<void()> *g_action = nullptr;
std::atomic<bool> g_asked{false};

void requestQuit()
{
    if (QCoreApplication *app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, [] { (*g_action)(); }, Qt::QueuedConnection);
}

[[noreturn]] void quitAndWaitForTheEnd()
{
    if (!g_asked.exchange(true))
        requestQuit();
    // The process ends when main returns, which ends this thread with it; Windows' own wait
    // (about 5 s for a console window closed) bounds it from the other side.
    for (;;)
        Sleep(INFINITE);
}

BOOL WINAPI consoleHandler(DWORD event)
{
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        if (g_asked.exchange(true))
            return FALSE; // Windows' own handler ends the program at once
        requestQuit();
        return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        quitAndWaitForTheEnd();
    default:
        return FALSE;
    }
}

LRESULT CALLBACK sessionWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_QUERYENDSESSION:
        return TRUE;
    case WM_ENDSESSION:
        if (wParam)
            quitAndWaitForTheEnd();
        return 0;
    default:
        return DefWindowProcW(window, message, wParam, lParam);
    }
}

void sessionWindowThread(std::promise<void> made)
{
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSW wc{};
    wc.lpfnWndProc = sessionWindowProc;
    wc.hInstance = instance;
    wc.lpszClassName = L"TiltConsoleSessionEnd";
    RegisterClassW(&wc);
    // Top-level but never shown: a message-only window would not be told of the session's end.
    const HWND window = CreateWindowExW(0, wc.lpszClassName, L"", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                                        instance, nullptr);
    made.set_value();
    if (!window)
        return;
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

} // namespace

void ignoreBrokenPipes()
{
}

void onQuitSignal(std::function<void()> action, std::function<void()>)
{
    if (g_action)
        return;
    g_action = new std::function<void()>(std::move(action));
    SetConsoleCtrlHandler(consoleHandler, TRUE);
    // The window is made before the program goes on. A program that ends at once (a port in
    // use, a folder it cannot write) would otherwise end this thread while it is still making
    // the window: the window system's lock it holds then is never given back, and the end of
    // the process waits for it for ever (seen under Wine on a busy machine). Waiting in its
    // message loop, the thread holds nothing. Bounded, should the window system not answer.
    std::promise<void> made;
    std::future<void> done = made.get_future();
    std::thread(sessionWindowThread, std::move(made)).detach();
    done.wait_for(std::chrono::seconds(10));
}

} // namespace tilt
