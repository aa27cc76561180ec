// Message digests from the platform's own validated crypto: OpenSSL's
// libcrypto on Linux (digest_openssl.cpp), Windows CNG from bcrypt.dll on
// Windows (digest_cng.cpp); the build picks one file. Nothing here holds a
// secret: these are integrity checksums of disk images.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zavtools {

enum class DigestKind { Md5, Sha1, Sha256, Sha512 };

// "md5", "sha1", "sha256", "sha512".
const char* digest_name(DigestKind kind);
std::optional<DigestKind> parse_digest_name(std::string_view name);
// A comma-separated list of names, each at most once, in the given order;
// nullopt with a message for an unknown or repeated name or an empty list.
std::optional<std::vector<DigestKind>> parse_digest_list(std::string_view list, std::string& error);

class Digest {
public:
    virtual ~Digest() = default;
    // Throws std::runtime_error when the platform refuses the algorithm.
    static std::unique_ptr<Digest> create(DigestKind kind);

    // Feeds len bytes; any number of times before finish().
    virtual void update(const void* data, size_t len) = 0;
    // Returns the digest in lowercase hexadecimal; the object is then spent.
    virtual std::string finish() = 0;
};

std::string to_hex(const uint8_t* bytes, size_t len);

// The crypto library the digests come from, with its version as it reports
// it at run time ("OpenSSL 3.0.15 3 Sep 2024", "Windows CNG (bcrypt.dll) 10.0...").
std::string crypto_library_text();

}  // namespace zavtools
