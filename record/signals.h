#pragma once

#include <functional>

namespace tilt::record {

// SIGINT and SIGTERM call `stop`, SIGHUP calls `reopen`, each on the event loop's thread
// rather than inside the handler.
void handleSignals(std::function<void()> stop, std::function<void()> reopen);

} // namespace tilt::record
