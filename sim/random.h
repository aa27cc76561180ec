// Seeded randomness for the simulation that gives the same numbers on every
// standard library and platform. std::mt19937_64's sequence is fixed by the
// C++ standard; its distributions (uniform_int_distribution and the rest) are
// not, and differ between libstdc++, libc++ and MSVC's library, so every draw
// goes through the helpers here. Floating point is used only for
// multiplications by powers of two and comparisons, which are exact.
#pragma once

#include <cstdint>
#include <random>

namespace sim {

class Rng {
public:
    explicit Rng(uint64_t seed) : m_engine(seed) {}

    uint64_t Next() { return m_engine(); }

    // Uniform in [0, n); 0 when n is 0. Rejection keeps it unbiased.
    uint64_t Below(uint64_t n) {
        if (n == 0) return 0;
        const uint64_t limit = UINT64_MAX - UINT64_MAX % n;
        uint64_t x;
        do x = Next();
        while (x >= limit);
        return x % n;
    }

    // Uniform in [lo, hi], both included; lo when hi < lo.
    int64_t Range(int64_t lo, int64_t hi) {
        if (hi <= lo) return lo;
        return lo + int64_t(Below(uint64_t(hi - lo) + 1));
    }

    // Uniform in [0, 1) with 53 random bits.
    double Unit() { return double(Next() >> 11) * 0x1p-53; }

    bool Chance(double p) { return p > 0 && Unit() < p; }

    // Spread over [lo, hi] so that every power of two in it is about as
    // likely as the next: first a binary order of magnitude, then a value
    // within it. Small sizes come up as often as large ones.
    int64_t LogRange(int64_t lo, int64_t hi) {
        if (lo < 1) lo = 1;
        if (hi <= lo) return lo;
        int bitsLo = 0, bitsHi = 0;
        while ((int64_t(1) << (bitsLo + 1)) <= lo) ++bitsLo;
        while ((int64_t(1) << (bitsHi + 1)) <= hi) ++bitsHi;
        const int bits = int(Range(bitsLo, bitsHi));
        int64_t a = int64_t(1) << bits, b = (int64_t(1) << (bits + 1)) - 1;
        if (a < lo) a = lo;
        if (b > hi) b = hi;
        return Range(a, b);
    }

    // An independent stream for one part of the simulation, so the draws of
    // one (the network's faults) do not shift when another (the schedule)
    // draws more or fewer numbers.
    Rng Fork(uint64_t salt) {
        uint64_t z = Next() ^ (salt * 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return Rng(z ^ (z >> 31));
    }

private:
    std::mt19937_64 m_engine;
};

}  // namespace sim
