#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

// A broken invariant is a finding: print where and abort, so that libFuzzer saves the input
// as a crash file and the sanitizers print the stack.
#define FUZZ_CHECK(cond)                                                                  \
    do {                                                                                  \
        if (!(cond)) {                                                                    \
            std::fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                 \
        }                                                                                 \
    } while (0)

namespace tilt::fuzz {

// Takes bytes off the front of the fuzzer's input; an exhausted input reads as zeros, so a
// target never has to reject a short input half-way through.
class ByteSource {
public:
    ByteSource(const std::uint8_t *data, std::size_t size) : m_data(data), m_size(size) {}

    bool empty() const { return m_pos >= m_size; }
    std::size_t remaining() const { return m_size - m_pos; }

    std::uint8_t byte() { return empty() ? 0 : m_data[m_pos++]; }

    template <typename T>
    T value()
    {
        T v{};
        auto *out = reinterpret_cast<std::uint8_t *>(&v);
        for (std::size_t i = 0; i < sizeof(T); ++i)
            out[i] = byte();
        return v;
    }

    // Up to `n` bytes, as a pointer into the input and the count actually taken.
    const std::uint8_t *take(std::size_t n, std::size_t &taken)
    {
        taken = n < remaining() ? n : remaining();
        const std::uint8_t *p = m_data + m_pos;
        m_pos += taken;
        return p;
    }

private:
    const std::uint8_t *m_data;
    std::size_t m_size;
    std::size_t m_pos = 0;
};

} // namespace tilt::fuzz
