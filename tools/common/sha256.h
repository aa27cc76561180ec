// SHA-256 (FIPS 180-4) for the host tools: incremental hashing of image files
// without any crypto library, so the Windows build needs nothing extra.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace zavtools {

class Sha256 {
public:
    using Digest = std::array<uint8_t, 32>;

    Sha256();
    // Feeds len bytes; may be called any number of times before finish().
    void update(const void* data, size_t len);
    // Pads, returns the digest and resets the object for a new message.
    Digest finish();

    static std::string to_hex(const Digest& digest);

private:
    void reset();
    void compress(const uint8_t* chunk);

    std::array<uint32_t, 8> m_state{};
    std::array<uint8_t, 64> m_buffer{};
    size_t m_buffered = 0;
    uint64_t m_total_bytes = 0;
};

}  // namespace zavtools
