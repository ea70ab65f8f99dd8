// The reply assembler against any delivery of any bytes. The input is a script of entries: a
// pause (no bytes until some time later, and the assembler told so at its deadline), or a read
// of 1 to 64 bytes. Every byte fed comes out once, as part of a reply or of a dropped run, in
// order; a reply is 15 bytes and marked sound exactly when they XOR to 0; nothing waits
// longer than the assembler's bound.
#include "fuzzcheck.h"

#include "protocol/checksum.h"
#include "protocol/replyassembler.h"

#include <vector>

using namespace tilt;
using tilt::fuzz::ByteSource;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    ByteSource script(data, size);
    ReplyAssembler assembler;
    std::vector<FramedUnit> out;
    std::vector<std::uint8_t> fed;
    std::int64_t now = 0;
    std::size_t accounted = 0;

    const auto check = [&] {
        for (const FramedUnit &u : out) {
            if (u.kind == FramedUnit::Kind::Frame) {
                FUZZ_CHECK(u.size == ReplyAssembler::kReplySize && u.bytes.size() == u.size);
                FUZZ_CHECK(accounted + u.size <= fed.size());
                for (std::size_t i = 0; i < u.size; ++i)
                    FUZZ_CHECK(u.bytes[i] == fed[accounted + i]);
                FUZZ_CHECK(u.sound == (xorCheck(u.bytes) == 0));
            } else {
                FUZZ_CHECK(u.size > 0 && u.bytes.empty());
            }
            accounted += u.size;
            FUZZ_CHECK(u.lastByteNs <= now);
        }
        out.clear();
        FUZZ_CHECK(accounted + assembler.pending() <= fed.size());
    };

    while (!script.empty()) {
        const std::uint8_t entry = script.byte();
        if (entry < 0x40) {
            // A pause of up to 126 ms in 2 ms steps; the assembler is told at every deadline.
            const std::int64_t until = now + std::int64_t(entry) * 2'000'000;
            while (const auto d = assembler.deadline()) {
                if (*d > until)
                    break;
                now = std::max(now, *d);
                assembler.wait(now, out);
                check();
            }
            now = until;
            if (assembler.pending() > 0) {
                // Nothing that waits is older than the bound.
                const auto d = assembler.deadline();
                FUZZ_CHECK(d && *d > now - 1);
            }
            continue;
        }
        std::size_t n = 0;
        const std::uint8_t *bytes = script.take(std::size_t(entry & 0x3F) + 1, n);
        now += 1'000'000; // a byte time since the last read, at least
        fed.insert(fed.end(), bytes, bytes + n);
        assembler.feed(std::span<const std::uint8_t>(bytes, n), now, out);
        check();
    }
    assembler.flush(out);
    check();
    FUZZ_CHECK(assembler.pending() == 0);
    FUZZ_CHECK(accounted == fed.size());
    return 0;
}
