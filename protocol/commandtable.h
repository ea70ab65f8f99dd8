#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace tilt {

// One row of the sensor's command set, as a button of the console's window.
struct CommandSpec {
    std::string_view button;   // control name
    std::string_view caption;  // UTF-8
    std::uint8_t code;
    bool enabled;              // state when the window opens; nothing changes it later
    bool startsPoller;         // the click starts the receive poller after its frame is written
};

// The code of the address write: its frame is the eight-byte form that carries the new address.
inline constexpr std::uint8_t kWriteAddressCode = 0xFF;

// The whole command set. This table is the one truth for the codes, the captions, which
// buttons are enabled and which clicks start the poller.
std::span<const CommandSpec> commandTable();

// The row of a button, or nullptr for a name that is not a command button.
const CommandSpec *findCommand(std::string_view button);

} // namespace tilt
