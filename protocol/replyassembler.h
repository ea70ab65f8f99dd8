#pragma once

#include "protocol/framing.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tilt {

// The sensor's replies cut from the bytes as they are read, however the line hands them over:
// at once, in the bursts of a USB serial adapter's latency timer, split by a pause, or late
// from a busy machine. A reply is 15 bytes whose XOR is 0; no byte is compared with a fixed
// value, for the bytes the console does not interpret can hold anything.
//
// Where replies begin, the assembler knows from two anchors: the start of the bytes (nothing
// pending), and the end of the reply before. Bytes that came after a silence of kGapNs (a
// burst) are a third, weaker one: a sensor starts its reply after one, but so does every burst
// of an adapter.
//
//  - 15 bytes from the anchor whose XOR is 0 are a reply, at once (no wait after a whole reply).
//  - Fewer than 15 wait for the rest up to kWaitNs after the last byte read (three 32 ms latency
//    timers); then they are a run that is no reply, dropped. A reader that did not run for a
//    while reads what came before it looks at the time, so a busy machine cuts nothing.
//  - Noise before a reply: a burst inside the first reply's room that begins 15 bytes which XOR
//    to 0 and came without a silence inside them; what lies before it is dropped.
//  - 15 whose XOR fails are a reply all the same (damaged) where the cut is clear: they begin at
//    the anchor or at a burst, and a burst begins right after them, or nothing follows for
//    kGapNs and no burst lies inside them.
//  - Otherwise alignment is lost (a byte missing, noise in the same burst). It is found again at
//    a burst that begins two sound replies in a row, else at the first place that does (or,
//    once the bytes stopped, where a sound reply ends them). One sound XOR alone never moves the
//    cut: angle bytes can make any 15 of them XOR to 0. What the cut passes over is one dropped
//    run.
//
// Replies of one sensor share their first bytes, so 15 bytes a few places after a reply's start
// often XOR to 0 too, and replies that repeat the same bytes XOR to 0 at every place. There the
// checksums cannot tell the cut, and the anchors decide: a reply damaged in its first bytes,
// run together with the next, can shift the cut until the next silence puts it right.
class ReplyAssembler : public Framing {
public:
    static constexpr std::size_t kReplySize = 15;
    // A silence this long before a burst: where a sensor's reply may begin (three bytes' time
    // at 9600 baud, well over the pause between the bytes of a reply).
    static constexpr std::int64_t kGapNs = 3'000'000;
    // How long part of a reply waits for the rest.
    static constexpr std::int64_t kWaitNs = 100'000'000;

    void reset() override;
    void feed(std::span<const std::uint8_t> bytes, std::int64_t nowNs, std::vector<FramedUnit> &out) override;
    void wait(std::int64_t nowNs, std::vector<FramedUnit> &out) override;
    std::optional<std::int64_t> deadline() const override;
    void flush(std::vector<FramedUnit> &out) override;

    // Bytes read and not yet a reply or dropped.
    std::size_t pending() const { return m_bytes.size(); }

private:
    enum class Time { Streaming, Settled, Expired };
    enum class Verdict { No, Yes, Undecided };
    void cut(Time time, std::vector<FramedUnit> &out);
    bool sound(std::size_t at) const;
    bool burstInside(std::size_t from, std::size_t to) const;
    Verdict replyAfterNoise(std::size_t &at) const;
    void emitReply(std::vector<FramedUnit> &out);
    void drop(std::size_t count);
    void take(std::size_t count);
    void endDropped(std::vector<FramedUnit> &out);

    std::vector<std::uint8_t> m_bytes;
    std::vector<std::int64_t> m_readAt; // per pending byte: the read that brought it
    std::vector<std::size_t> m_bursts;  // pending offsets where bytes came after a silence
    std::int64_t m_lastReadNs = 0;
    bool m_lookedSettled = false;       // told of a silence since the last read
    std::size_t m_dropped = 0;          // the dropped run so far
    std::int64_t m_droppedLastNs = 0;
};

} // namespace tilt
