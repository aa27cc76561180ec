// Seeded randomness for the simulation and its units that gives the same
// numbers on every standard library and platform. The standard's distributions
// (uniform_int_distribution and the rest) differ between libstdc++, libc++
// and MSVC's library, so every draw goes through the helpers here, on
// xoshiro256** (Blackman and Vigna), a generator fixed by its few lines and
// several times cheaper than std::mt19937_64, whose state of 312 words would
// be refilled every few datagrams. Floating point is used only for
// multiplications by powers of two and comparisons, which are exact.
#pragma once

#include <cstdint>

namespace peer {

class Rng {
public:
    explicit Rng(uint64_t seed) {
        for (uint64_t& w : m_s) w = SplitMix(seed);
    }

    uint64_t Next() {
        const uint64_t result = Rotl(m_s[1] * 5, 7) * 9;
        const uint64_t t = m_s[1] << 17;
        m_s[2] ^= m_s[0];
        m_s[3] ^= m_s[1];
        m_s[1] ^= m_s[2];
        m_s[0] ^= m_s[3];
        m_s[2] ^= t;
        m_s[3] = Rotl(m_s[3], 45);
        return result;
    }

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
        uint64_t x = Next() ^ (salt * 0x9E3779B97F4A7C15ull);
        return Rng(SplitMix(x));
    }

private:
    static uint64_t Rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    // Steps x and returns the next of its SplitMix64 sequence: seeds the
    // state, so that nearby seeds give unrelated runs.
    static uint64_t SplitMix(uint64_t& x) {
        uint64_t z = (x += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    uint64_t m_s[4];
};

}  // namespace peer
