// SHA-256 compression function, padding and hex output (FIPS 180-4, 6.2).
#include "sha256.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
// Computes SHA-256 over data that arrives in pieces of any size. update() gathers 64-byte chunks
// and hands each to compress(), which folds it into the eight-word state, with the processor's SHA
// instructions where a check at startup finds them and with portable rounds otherwise; both paths
// must yield the same state. finish() sends the padding through update(), writes the state out
// big-endian and resets the object for another message.
#define ZAV_SHA_EXTENSIONS 1
#endif

namespace zavtools {
namespace {

constexpr std::array<uint32_t, 64> kRound = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr std::array<uint32_t, 8> kInitial = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                              0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// n must lie between 1 and 31, since a shift by 32 is undefined.
constexpr uint32_t rotr(uint32_t x, unsigned n) { return (x >> n) | (x << (32 - n)); }

#ifdef ZAV_SHA_EXTENSIONS
// The processor's SHA extensions (with SSSE3 and SSE4.1 for the shuffles)
// hash some eight times faster than the portable rounds: imaging is bound
// by the hash otherwise.
bool HasShaExtensions() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    const bool ssse3 = (c & (1u << 9)) != 0, sse41 = (c & (1u << 19)) != 0;
    // Leaf 7 may not exist on older processors; the call then returns 0 and the portable rounds
    // are used.
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    return ssse3 && sse41 && (b & (1u << 29)) != 0;
}

// Set once during static initialization. A hash computed before that reads false and takes the
// portable path, with the same result.
const bool g_bShaExtensions = HasShaExtensions();

// One 64-byte chunk; state as in FIPS 180-4 (a..h), the rounds four at a
// time with the message schedule interleaved (Intel's SHA extensions guide).
__attribute__((target("sha,ssse3,sse4.1"))) void CompressWithShaExtensions(uint32_t* state,
                                                                           const uint8_t* chunk) {
    // Reverses the bytes in each 32-bit lane, because message words are big-endian: bytes 01 02 03
    // 04 become 0x01020304.
    const __m128i kByteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
    __m128i state1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
    tmp = _mm_shuffle_epi32(tmp, 0xB1);               // CDAB
    state1 = _mm_shuffle_epi32(state1, 0x1B);         // EFGH
    // The round instruction wants the state split as ABEF and CDGH, so the words are regrouped
    // here and put back in order after the rounds.
    __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);  // ABEF
    state1 = _mm_blend_epi16(state1, tmp, 0xF0);       // CDGH
    const __m128i abefSave = state0, cdghSave = state1;

    // A ring of four schedule vectors of four words each. Iteration i uses m[i % 4], so at i = 5
    // m[1] holds w[20] to w[23] in place of w[4] to w[7].
    __m128i m[4];
    for (int i = 0; i < 16; ++i) {
        __m128i& cur = m[i % 4];
        if (i < 4) cur = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(chunk + 16 * i)), kByteSwap);
        __m128i msg = _mm_add_epi32(cur, _mm_loadu_si128(reinterpret_cast<const __m128i*>(kRound.data() + 4 * i)));
        // Does two rounds with the low two words of msg. The result is the new ABEF and the old
        // ABEF serves as CDGH, so the second call swaps the arguments and both names regain their
        // roles.
        state1 = _mm_sha256rnds2_epu32(state1, state0, msg);
        if (i >= 3 && i <= 14) {
            __m128i& next = m[(i + 1) % 4];
            // Adds the w[t - 7] terms: at i = 3 the shift picks w[9] to w[12] for w[16] to w[19].
            // The next instruction adds the s1 terms and completes the vector.
            next = _mm_add_epi32(next, _mm_alignr_epi8(cur, m[(i + 3) % 4], 4));
            next = _mm_sha256msg2_epu32(next, cur);
        }
        msg = _mm_shuffle_epi32(msg, 0x0E);
        state0 = _mm_sha256rnds2_epu32(state0, state1, msg);
        // Begins the vector due three iterations later by adding its s0 terms. It must follow the
        // block above, which still reads this slot unmodified. The last one, at i = 12, prepares
        // w[60] to w[63].
        if (i >= 1 && i <= 12) m[(i + 3) % 4] = _mm_sha256msg1_epu32(m[(i + 3) % 4], cur);
    }
    state0 = _mm_add_epi32(state0, abefSave);
    state1 = _mm_add_epi32(state1, cdghSave);

    tmp = _mm_shuffle_epi32(state0, 0x1B);            // FEBA
    state1 = _mm_shuffle_epi32(state1, 0xB1);         // DCHG
    state0 = _mm_blend_epi16(tmp, state1, 0xF0);      // DCBA
    state1 = _mm_alignr_epi8(state1, tmp, 8);         // HGFE
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), state0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), state1);
}
#endif

}  // namespace

Sha256::Sha256() { reset(); }

void Sha256::reset() {
    m_state = kInitial;
    m_buffered = 0;
    m_total_bytes = 0;
}

void Sha256::compress(const uint8_t* chunk) {
#ifdef ZAV_SHA_EXTENSIONS
    if (g_bShaExtensions) {
        CompressWithShaExtensions(m_state.data(), chunk);
        return;
    }
#endif
    std::array<uint32_t, 64> w{};
    for (size_t i = 0; i < 16; ++i) {
        w[i] = (uint32_t{chunk[4 * i]} << 24) | (uint32_t{chunk[4 * i + 1]} << 16) |
               (uint32_t{chunk[4 * i + 2]} << 8) | uint32_t{chunk[4 * i + 3]};
    }
    for (size_t i = 16; i < 64; ++i) {
        const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        // Unsigned addition wraps modulo 2^32, as the algorithm requires.
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = m_state[0], b = m_state[1], c = m_state[2], d = m_state[3];
    uint32_t e = m_state[4], f = m_state[5], g = m_state[6], h = m_state[7];
    for (size_t i = 0; i < 64; ++i) {
        const uint32_t s1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
        const uint32_t ch = (e & f) ^ (~e & g);
        const uint32_t t1 = h + s1 + ch + kRound[i] + w[i];
        const uint32_t s0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
        const uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
        const uint32_t t2 = s0 + maj;
        // The words shift from h downwards so that each is read before it is overwritten; e needs
        // the old d.
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    // The rounds' result is added to the state the chunk started from, which chains the chunks
    // together.
    m_state[0] += a;
    m_state[1] += b;
    m_state[2] += c;
    m_state[3] += d;
    m_state[4] += e;
    m_state[5] += f;
    m_state[6] += g;
    m_state[7] += h;
}

void Sha256::update(const void* data, size_t len) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    m_total_bytes += len;
    // A partial chunk is filled first to keep the bytes in order. With 60 buffered and 10
    // arriving, 4 complete the chunk and 6 start the next.
    if (m_buffered > 0) {
        const size_t take = std::min(len, m_buffer.size() - m_buffered);
        std::memcpy(m_buffer.data() + m_buffered, bytes, take);
        m_buffered += take;
        bytes += take;
        len -= take;
        if (m_buffered < m_buffer.size()) return;
        compress(m_buffer.data());
        m_buffered = 0;
    }
    while (len >= 64) {
        // Whole chunks are compressed straight from the input, without a copy.
        compress(bytes);
        bytes += 64;
        len -= 64;
    }
    if (len > 0) {
        std::memcpy(m_buffer.data(), bytes, len);
        m_buffered = len;
    }
}

Sha256::Digest Sha256::finish() {
    // Taken before the padding goes through update(), which would count it as message bytes.
    const uint64_t bit_length = m_total_bytes * 8;
    // One 0x80 byte, zeros up to 56 mod 64, then the length as 64-bit big-endian.
    std::array<uint8_t, 72> pad{};
    pad[0] = 0x80;
    // Leaves 8 bytes of the final chunk for the length. With 3 bytes buffered, 53 + 8 fill one
    // chunk; with 60, 60 + 8 run on to the end of a second. The longest case, 56 buffered, needs
    // 64 + 8 = 72 bytes, the size of pad.
    const size_t pad_len = (m_buffered < 56 ? 56 - m_buffered : 120 - m_buffered);
    for (size_t i = 0; i < 8; ++i) pad[pad_len + i] = static_cast<uint8_t>(bit_length >> (56 - 8 * i));
    update(pad.data(), pad_len + 8);

    Digest out{};
    for (size_t i = 0; i < 8; ++i) {
        out[4 * i] = static_cast<uint8_t>(m_state[i] >> 24);
        out[4 * i + 1] = static_cast<uint8_t>(m_state[i] >> 16);
        out[4 * i + 2] = static_cast<uint8_t>(m_state[i] >> 8);
        out[4 * i + 3] = static_cast<uint8_t>(m_state[i]);
    }
    reset();
    return out;
}

std::string Sha256::to_hex(const Digest& digest) {
    static const char kHex[] = "0123456789abcdef";
    std::string s;
    s.reserve(64);
    for (uint8_t b : digest) {
        s.push_back(kHex[b >> 4]);
        s.push_back(kHex[b & 0xF]);
    }
    return s;
}

}  // namespace zavtools
