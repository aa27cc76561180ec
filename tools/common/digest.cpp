// The platform-independent part of the digests: names and lists.
#include "digest.h"

namespace zavtools {

// Maps digest kinds to their lowercase names and back, splits comma-separated name lists and
// renders raw bytes as hexadecimal. The switch holds the spellings: the name parser compares
// against its results, and the list parser runs that parser on each item.
const char* digest_name(DigestKind kind) {
    switch (kind) {
        case DigestKind::Md5: return "md5";
        case DigestKind::Sha1: return "sha1";
        case DigestKind::Sha256: return "sha256";
        case DigestKind::Sha512: return "sha512";
    }
    return "?";
}

std::optional<DigestKind> parse_digest_name(std::string_view name) {
    // A new kind must join this list as well as the switch, or its name would not parse.
    for (DigestKind k : {DigestKind::Md5, DigestKind::Sha1, DigestKind::Sha256, DigestKind::Sha512})
        if (name == digest_name(k)) return k;
    return std::nullopt;
}

std::optional<std::vector<DigestKind>> parse_digest_list(std::string_view list, std::string& error) {
    std::vector<DigestKind> out;
    size_t pos = 0;
    for (;;) {
        const size_t comma = list.find(',', pos);
        // For "md5,sha1" the first pass takes "md5" and the second, from position 4, the rest. A
        // trailing comma leaves an empty item, which matches no name.
        const std::string_view item = list.substr(pos, comma == std::string_view::npos ? list.npos : comma - pos);
        const auto kind = parse_digest_name(item);
        if (!kind) {
            std::string shown;
            // Unprintable bytes become '?' so the message stays readable.
            for (char ch : item.substr(0, 32)) shown += (ch >= 0x20 && ch < 0x7F) ? ch : '?';
            error = "unknown hash '" + shown + "' (known: md5, sha1, sha256, sha512)";
            return std::nullopt;
        }
        for (DigestKind k : out)
            if (k == *kind) {
                error = "hash '" + std::string(item) + "' is named twice";
                return std::nullopt;
            }
        out.push_back(*kind);
        if (comma == std::string_view::npos) break;
        pos = comma + 1;
    }
    return out;
}

std::string to_hex(const uint8_t* bytes, size_t len) {
    static const char kDigits[] = "0123456789abcdef";
    std::string s(len * 2, '0');
    for (size_t i = 0; i < len; ++i) {
        s[2 * i] = kDigits[bytes[i] >> 4];
        s[2 * i + 1] = kDigits[bytes[i] & 0xF];
    }
    return s;
}

}  // namespace zavtools
