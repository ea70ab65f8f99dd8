#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "protocol/commandparser.h"
#include "protocol/frames.h"
#include "sim/options.h"
#include "sim/random.h"

namespace tilt::sim {

// Continuous output by speed 1..5. A frame is 15 bytes, 15.6 ms at 9600 baud; the console
// takes a reply once its waiting count stays put for one 3 ms tick, so the fastest speed
// still leaves 9.4 ms of silence between frames.
inline constexpr int kSpeedCount = 5;
inline constexpr std::array<int, kSpeedCount> kSpeedPeriodsMs{500, 200, 100, 50, 25};
inline constexpr int kDefaultSpeed = 1;

// --period-ms below this would ask for more than the line carries at byte pace.
inline constexpr int kMinPeriodMs = 16;
// A burst goes out in one write; an empty pty always takes this much at once.
inline constexpr std::size_t kMaxBurstBytes = 4096;

constexpr int speedPeriodMs(int speed)
{
    return kSpeedPeriodsMs[std::size_t(speed - 1)];
}

// Degrees to the frame's thousandths, rounded half away from zero and held to the 16 bits
// the frame has.
std::int16_t milliDegrees(double degrees);

struct Angles {
    double x = 0;
    double y = 0;
};

// The sensor's true tilt over time: fixed, or a slow sway with a little noise on each reading.
class AngleSource {
public:
    AngleSource(std::uint64_t seed, std::optional<FixedAngles> fixed);

    // Without noise: what zeroing takes as the current position.
    Angles trueAngles(double seconds) const;
    // One reading; each call draws fresh noise.
    Angles reading(double seconds);

private:
    std::optional<FixedAngles> m_fixed;
    Random m_noise;
};

enum class Reply {
    None,
    Single, // one frame now
    Stream, // frames at the current speed from now on
};

struct Outcome {
    bool accepted = false; // addressed to this sensor and a command it knows
    Reply reply = Reply::None;
    std::string note;      // for the log
};

// The sensor's state: address, speed, zero offsets, calibration marks and whether it streams.
// It answers every command with what the line should carry; pacing is the caller's business.
class SensorModel {
public:
    struct Config {
        std::uint8_t address = 2;
        std::uint64_t seed = kDefaultSeed;
        std::optional<FixedAngles> angles;
    };

    // `tilt` is added to every reading: sensors on one line each have angles of their own.
    explicit SensorModel(const Config &config, Angles tilt = {});

    // Frames for another address are ignored, except the address write, which every sensor on
    // the line takes. Each known command other than 0xA1 ends continuous output; unknown codes
    // change nothing.
    Outcome handle(const SensorCommand &command, double seconds);

    // The next reading as a frame answering `command`: current address, angle minus offset,
    // raw words that step across the whole 0..65535 range, calibration marks in byte 13.
    MeasurementFrame nextFrame(std::uint8_t command, double seconds);
    // The next reading's angles in degrees, as a frame would carry them before their rounding
    // to thousandths (a Modbus sensor's registers hold them finer).
    Angles nextAngles(double seconds);

    void stopStreaming() { m_streaming = false; }

    std::uint8_t address() const { return m_address; }
    int speed() const { return m_speed; }
    bool streaming() const { return m_streaming; }
    Angles offsets() const { return m_offset; }
    // Bit n set: calibration position 0xB6 + n has been recorded since the last zero point.
    std::uint8_t calibrationMarks() const { return m_calibration; }

private:
    std::uint8_t m_address;
    int m_speed = kDefaultSpeed;
    bool m_streaming = false;
    Angles m_offset;
    std::uint8_t m_calibration = 0;
    AngleSource m_angles;
    Angles m_tilt;
    std::uint16_t m_xRaw;
    std::uint16_t m_yRaw;
};

} // namespace tilt::sim
