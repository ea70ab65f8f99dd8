// The receive framing against a model of the port's receive buffer. The input is a script:
// for every tick, the bytes that arrived since the previous tick (or a flush of the buffer,
// as when the port is closed), then the bytes that arrive while the tick asks for the
// waiting count, one entry per question. The buffer holds at most 1024 bytes, as the port's.
#include "fuzzcheck.h"

#include "serial/settlerule.h"

#include <algorithm>

using namespace tilt;
using tilt::fuzz::ByteSource;

namespace {

constexpr long kBufferSize = 1024;
constexpr std::uint8_t kFlush = 0xFF;

// Bytes that arrive at one point of the script: most entries bring nothing, so that counts
// can settle; the others bring 1 to 128 bytes.
long arrivals(std::uint8_t entry)
{
    return entry < 0x80 ? 0 : entry - 0x7F;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    ByteSource script(data, size);
    SettleRule rule;
    long waiting = 0;
    long received = 0;   // every byte that reached the buffer
    long taken = 0;      // every byte read or flushed

    const auto arrive = [&](long n) {
        const long room = kBufferSize - waiting;
        const long kept = std::min(n, room);
        waiting += kept;
        received += kept;
    };

    while (!script.empty()) {
        const std::uint8_t between = script.byte();
        const long before = waiting;
        if (between == kFlush) {
            taken += waiting;
            waiting = 0;
        } else {
            arrive(arrivals(between));
        }
        const bool changedBetween = waiting != before;

        const std::int16_t keptBefore = rule.lastInCount();
        long seen[3] = {};
        int asked = 0;
        bool changedWithin = false;
        const SettleRule::Step step = rule.tick([&] {
            FUZZ_CHECK(asked < 3);
            const long was = waiting;
            arrive(arrivals(script.byte()));
            changedWithin |= waiting != was;
            seen[asked++] = waiting;
            return static_cast<std::int64_t>(waiting);
        });
        const std::int16_t kept = rule.lastInCount();
        FUZZ_CHECK(kept >= 0);
        FUZZ_CHECK(kept <= kBufferSize);

        switch (step) {
        case SettleRule::Step::Idle:
            FUZZ_CHECK(asked == 1);
            FUZZ_CHECK(seen[0] == 0);
            FUZZ_CHECK(kept == 0);
            break;
        case SettleRule::Step::Read:
            // Read only a count that is above 0 and the one kept at the previous tick; the
            // kept count stays as it was.
            FUZZ_CHECK(asked == 2);
            FUZZ_CHECK(seen[0] > 0 && seen[1] > 0);
            FUZZ_CHECK(seen[1] == keptBefore);
            FUZZ_CHECK(kept == keptBefore);
            taken += waiting;
            waiting = 0;
            break;
        case SettleRule::Step::Counted:
            FUZZ_CHECK(asked == 3);
            FUZZ_CHECK(seen[1] > 0 && seen[1] != keptBefore);
            FUZZ_CHECK(kept == seen[2]);
            break;
        }

        // A count that is unchanged since the previous tick is read now: a reply that has
        // stopped growing is never left waiting.
        if (seen[0] > 0 && !changedBetween && !changedWithin)
            FUZZ_CHECK(step == SettleRule::Step::Read);
    }
    FUZZ_CHECK(received == taken + waiting);
    return 0;
}
