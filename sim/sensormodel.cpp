/*
 * Models one sensor on the simulated line: commands change its state, and readings are built from
 * that state. An AngleSource gives the tilt at a given time; the sensor's own lean is added to it,
 * and the stored zero offset is subtracted only when a reading goes out. Time comes in as seconds
 * from the caller, so nothing here waits or reads a clock. Noise and the raw words derive from the
 * seed, so the same calls in the same order give the same frames.
 */
#include "sim/sensormodel.h"

#include <cmath>
#include <cstdio>
#include <numbers>

#include "protocol/commandtable.h"

namespace tilt::sim {

namespace {

// The two sways realign only every 540 s, the least common multiple of 20 and 27.
constexpr double kSwayX = 3.0;       // degrees
constexpr double kSwayXPeriod = 20.0; // seconds
constexpr double kSwayY = 2.0;
constexpr double kSwayYPeriod = 27.0;
constexpr double kNoise = 0.004;     // degrees, either way

// Odd steps visit every 16-bit value before repeating, so high bytes of 0x80 and above come
// within a few frames.
constexpr std::uint16_t kXRawStep = 40503;
constexpr std::uint16_t kYRawStep = 25033;

// Eight consecutive codes, one for each bit of the calibration byte.
constexpr std::uint8_t kFirstCalibration = 0xB6; // X0+ X0- X1+ X1- Y0+ Y0- Y1+ Y1-
constexpr std::uint8_t kLastCalibration = 0xBD;

std::string degrees(double d)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f", d);
    return buf;
}

std::string hexByte(unsigned b)
{
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02X", b);
    return buf;
}

} // namespace

std::int16_t milliDegrees(double deg)
{
    // The limits are tested before the cast, since converting an out-of-range double to an integer
    // is undefined: 40 degrees gives 40000 and is held to 32767.
    const double milli = std::round(deg * 1000.0);
    if (milli >= 32767.0)
        return 32767;
    if (milli <= -32768.0)
        return -32768;
    return std::int16_t(milli);
}

AngleSource::AngleSource(std::uint64_t seed, std::optional<FixedAngles> fixed)
    : m_fixed(fixed), m_noise(seed ^ 0x6E6F697365ull)
{
}

Angles AngleSource::trueAngles(double t) const
{
    if (m_fixed)
        return {m_fixed->x, m_fixed->y};
    constexpr double kTwoPi = 2 * std::numbers::pi;
    return {kSwayX * std::sin(kTwoPi * t / kSwayXPeriod), kSwayY * std::cos(kTwoPi * t / kSwayYPeriod)};
}

Angles AngleSource::reading(double t)
{
    Angles a = trueAngles(t);
    // Fixed angles draw no noise, so their readings repeat exactly. Otherwise uniform() is
    // stretched from [0, 1) to [-1, 1) before scaling.
    if (!m_fixed) {
        a.x += (m_noise.uniform() * 2 - 1) * kNoise;
        a.y += (m_noise.uniform() * 2 - 1) * kNoise;
    }
    return a;
}

SensorModel::SensorModel(const Config &config, Angles tilt)
    : m_address(config.address), m_angles(config.seed, config.angles), m_tilt(tilt)
{
    Random start(config.seed ^ 0x726177ull);
    m_xRaw = std::uint16_t(start.next());
    m_yRaw = std::uint16_t(start.next());
}

Outcome SensorModel::handle(const SensorCommand &c, double seconds)
{
    // Must precede the address test: c.address is the new address here, so a sensor at 2 told to
    // become 5 would otherwise ignore the frame.
    if (c.code == kWriteAddressCode) {
        // The frame names the new address twice; a frame where the two differ is not one the
        // console builds, and a sensor that took either half could end up unreachable.
        if (!c.parameter || *c.parameter != c.address)
            return {false, Reply::None, "address write with differing addresses ignored"};
        m_address = *c.parameter;
        m_streaming = false;
        return {true, Reply::None, "address " + std::to_string(m_address)};
    }
    if (c.address != m_address)
        return {false, Reply::None, "for address " + std::to_string(c.address) + ", ignored"};

    const std::uint8_t code = c.code;
    if (code == 0xA1) {
        const bool already = m_streaming;
        m_streaming = true;
        return {true, Reply::Stream, already ? "continuous output goes on" : "continuous output"};
    }
    // This range keeps speedPeriodMs inside its table, which it indexes with speed - 1.
    if (code >= 1 && code <= kSpeedCount) {
        m_speed = code;
        m_streaming = false;
        return {true, Reply::None, "speed " + std::to_string(m_speed) + ", a frame every "
                    + std::to_string(speedPeriodMs(m_speed)) + " ms"};
    }
    if (code == 0xA0) {
        m_streaming = false;
        return {true, Reply::Single, "single output"};
    }
    // Zeroing takes the noiseless angle including the lean but not the old offset, so zeroing
    // twice replaces the offset instead of adding to it.
    Angles now = m_angles.trueAngles(seconds);
    now.x += m_tilt.x;
    now.y += m_tilt.y;
    Outcome out{true, Reply::None, {}};
    switch (code) {
    case 0xD0:
        m_offset.x = now.x;
        out.note = "X zero at " + degrees(now.x);
        break;
    case 0xD1:
        m_offset.y = now.y;
        out.note = "Y zero at " + degrees(now.y);
        break;
    case 0xD2:
        m_offset = {};
        out.note = "factory zero restored";
        break;
    case 0xBE:
        m_offset = now;
        m_calibration = 0;
        out.note = "zero point recorded at " + degrees(now.x) + ", " + degrees(now.y);
        break;
    default:
        if (code >= kFirstCalibration && code <= kLastCalibration) {
            // 0xB8 sets bit 2, value 0x04; recording a position again changes nothing.
            m_calibration |= std::uint8_t(1u << (code - kFirstCalibration));
            out.note = "calibration position " + hexByte(code) + " recorded";
            break;
        }
        // Returning here skips the stop below, so an unknown code leaves continuous output
        // running.
        return {false, Reply::None, "code " + hexByte(code) + " not known, ignored"};
    }
    m_streaming = false;
    return out;
}

Angles SensorModel::nextAngles(double seconds)
{
    Angles a = m_angles.reading(seconds);
    return {a.x + m_tilt.x - m_offset.x, a.y + m_tilt.y - m_offset.y};
}

MeasurementFrame SensorModel::nextFrame(std::uint8_t command, double seconds)
{
    Angles a = m_angles.reading(seconds);
    a.x += m_tilt.x;
    a.y += m_tilt.y;
    MeasurementValues v;
    v.address = m_address;
    v.command = command;
    v.xRaw = m_xRaw;
    v.yRaw = m_yRaw;
    v.xMilliDeg = milliDegrees(a.x - m_offset.x);
    v.yMilliDeg = milliDegrees(a.y - m_offset.y);
    v.status = m_calibration;
    // Stepped after the copy, so the first frame carries the seeded start. The cast wraps modulo
    // 65536: 40503 is followed by 15470.
    m_xRaw = std::uint16_t(m_xRaw + kXRawStep);
    m_yRaw = std::uint16_t(m_yRaw + kYRawStep);
    return measurementFrame(v);
}

} // namespace tilt::sim
