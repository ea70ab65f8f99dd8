#pragma once

#include <cstdint>

namespace tilt::sim {

// SplitMix64. The same seed gives the same sequence with every compiler and standard library,
// which the std:: distributions do not promise; runs with a given --seed are repeatable.
class Random {
public:
    explicit Random(std::uint64_t seed) : m_state(seed) {}

    std::uint64_t next()
    {
        std::uint64_t z = (m_state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }

    // [0, 1) with 53 random bits.
    double uniform() { return double(next() >> 11) * 0x1.0p-53; }

    // [0, n) for n > 0.
    std::uint32_t below(std::uint32_t n) { return std::uint32_t((next() >> 32) % n); }

private:
    std::uint64_t m_state;
};

} // namespace tilt::sim
