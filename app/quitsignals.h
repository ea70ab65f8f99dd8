#pragma once

#include <functional>

namespace tilt {

// SIGINT, SIGTERM and SIGHUP (Ctrl+C in the terminal, a logout, a service stop) end the
// console as its close box does, on the window's thread, instead of killing it mid-record.
// A second SIGINT or SIGTERM while the first is being handled ends the program at once; a
// SIGHUP never does. Signals that come
// before the event loop runs wait for it.
void onQuitSignal(std::function<void()> action);

} // namespace tilt
