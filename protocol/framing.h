#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tilt {

// What a framing makes of the bytes read from a line: a frame, or a run of bytes that is no
// frame and is dropped.
struct FramedUnit {
    enum class Kind { Frame, Dropped };
    Kind kind = Kind::Frame;
    std::vector<std::uint8_t> bytes; // a frame's bytes; empty for a dropped run
    std::size_t size = 0;            // bytes in the frame or the dropped run
    bool sound = true;               // a frame whose own check holds
    std::int64_t lastByteNs = 0;     // steady clock: the read that brought its last byte

    // A frame of these bytes; `sound` when its own check holds.
    static FramedUnit frame(std::span<const std::uint8_t> bytes, bool sound, std::int64_t lastByteNs)
    {
        FramedUnit u;
        u.bytes.assign(bytes.begin(), bytes.end());
        u.size = bytes.size();
        u.sound = sound;
        u.lastByteNs = lastByteNs;
        return u;
    }
    // A run of `size` bytes that is no frame: it keeps none of them and is never sound.
    static FramedUnit dropped(std::size_t size, std::int64_t lastByteNs)
    {
        FramedUnit u;
        u.kind = Kind::Dropped;
        u.size = size;
        u.sound = false;
        u.lastByteNs = lastByteNs;
        return u;
    }
};

// The receive side's cut of a byte stream into frames. The line's reader feeds it every read
// in order, with the steady time of the read; when no bytes come until its deadline, it is
// told so. It never waits and never touches the line: another protocol's framing plugs in
// beside this sensor's reply assembler.
class Framing {
public:
    virtual ~Framing() = default;

    // A new line (a port opened): nothing is pending.
    virtual void reset() = 0;
    // Bytes read at `nowNs`. Units that are whole go to `out`, in the order of their bytes.
    virtual void feed(std::span<const std::uint8_t> bytes, std::int64_t nowNs, std::vector<FramedUnit> &out) = 0;
    // No bytes came from the last read until `nowNs` (at or after the deadline).
    virtual void wait(std::int64_t nowNs, std::vector<FramedUnit> &out) = 0;
    // When wait() is due if no bytes come before; nothing while nothing is pending.
    virtual std::optional<std::int64_t> deadline() const = 0;
    // The line ended (closed, hung up): whatever is pending is ended now.
    virtual void flush(std::vector<FramedUnit> &out) = 0;
};

} // namespace tilt
