// zavimage's number parser against the standard library's: the same
// strings are numbers, with the same values.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string_view>

#include "image/sector_map.h"

namespace {

// Decimal, or hexadecimal after "0x" / "0X", digits only, at most INT64_MAX.
std::optional<int64_t> Reference(std::string_view s) {
    int base = 10;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s.remove_prefix(2);
    }
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    if (v > uint64_t(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return int64_t(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view s(reinterpret_cast<const char*>(data), size);
    const std::optional<int64_t> got = zavimage::parse_number(s);
    const std::optional<int64_t> want = Reference(s);
    if (got != want) {
        std::fprintf(stderr, "fuzz invariant violated: parse_number(\"%.*s\") gave %s%lld, expected %s%lld\n",
                     int(size), s.data(), got ? "" : "none ", (long long)got.value_or(0),
                     want ? "" : "none ", (long long)want.value_or(0));
        std::abort();
    }
    return 0;
}
