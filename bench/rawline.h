#pragma once

#include <cstdint>
#include <vector>

namespace tilt::bench {

// The serial line as the plain programs of the benchmark open it: raw, 9600 baud, non-blocking,
// as the console's port is set. Returns the descriptor, or -1 after a message on stderr.
int openRawLine(const char *program, const char *device);

// Writes one command frame to address 2 for each code, in order.
void sendCommands(const char *program, int fd, const std::vector<std::uint8_t> &codes);

} // namespace tilt::bench
