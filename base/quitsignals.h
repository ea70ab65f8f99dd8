#pragma once

#include <functional>

namespace tilt {

// SIGINT, SIGTERM and SIGHUP (Ctrl+C in the terminal, a logout, a service stop) call `action`
// on the event loop's thread, instead of killing the program mid-record: the console ends as
// its close box does, the recorder ends its run. A second SIGINT or SIGTERM while the first is
// being handled ends the program at once; a SIGHUP never does. With `hangUp`, SIGHUP calls it
// instead (a service's "reopen your files") at every signal and never quits. Signals that come
// before the event loop runs wait for it.
void onQuitSignal(std::function<void()> action, std::function<void()> hangUp = {});

// A write to a pipe or socket whose reader went away fails with an error instead of ending the
// program (SIGPIPE ignored; Windows has no such signal).
void ignoreBrokenPipes();

} // namespace tilt
