#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tilt::sim {

enum class Pace {
    Byte,  // each byte leaves at the line rate of 9600 baud, 10 bits a byte
    Frame, // each frame (or block) in one write
};

struct FixedAngles {
    double x = 0; // degrees
    double y = 0;
};

inline constexpr std::uint64_t kDefaultSeed = 1;

struct SimOptions {
    std::uint8_t address = 2;
    // Several sensors on the one line: every address of --address, the first being `address`.
    // Empty for the one sensor at `address`.
    std::vector<std::uint8_t> addresses;
    // Sensors on the line that take commands but never answer.
    std::vector<std::uint8_t> silentAddresses;
    // A sensor that answers with another address in its frames than the one it is asked by.
    std::vector<std::pair<std::uint8_t, std::uint8_t>> replyAddresses;
    std::uint64_t seed = kDefaultSeed;
    std::optional<FixedAngles> angles;
    Pace pace = Pace::Byte;
    std::optional<int> periodMs;  // replaces the period of every speed
    double idleExitSeconds = 10;  // 0: a closed line never ends the run
    std::string linkPath;
    std::string tracePath;
    std::string statsPath;
    bool verbose = false;

    // Faults. Bad checksum, split and back-to-back exclude each other on one reply, so their
    // rates add up to at most 1; noise is drawn on its own and may precede any of them.
    double badChecksumRate = 0;
    double splitRate = 0;
    int splitPauseMs = 12;
    double noiseRate = 0;
    double backToBackRate = 0;
    std::size_t burstBytes = 0;
    std::optional<std::uint64_t> hangupAfter;
    std::optional<std::uint64_t> maxFrames;
    std::optional<int> usbLatencyMs; // bytes reach the terminal in bursts, as through a USB adapter

    // Modbus RTU sensors instead (functions 03 and 04), with their own faults: a reply whose
    // CRC is wrong, an exception reply (4, slave device failure) and no reply at all. The three
    // exclude each other on one request.
    bool modbus = false;
    double crcErrorRate = 0;
    double exceptionRate = 0;
    double silenceRate = 0;
};

struct ParseResult {
    SimOptions options;
    bool help = false;
    bool version = false;
    std::string error; // one line, without the program name; empty when the options hold
};

// `args` without the program name. Both "--name value" and "--name=value" are accepted; a
// later occurrence of an option replaces an earlier one.
ParseResult parseOptions(std::span<const std::string_view> args);

std::string helpText();

} // namespace tilt::sim
