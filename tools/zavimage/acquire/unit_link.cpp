// Link scope, unit discovery and connection on top of the library's exports.
#include "acquire/unit_link.h"

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "errors.h"
#include "platform/platform.h"

namespace zavimage {
namespace {

template <size_t N>
std::string bounded(const char (&field)[N]) {
    const void* nul = std::memchr(field, 0, N);
    const size_t len = nul ? static_cast<size_t>(static_cast<const char*>(nul) - field) : N;
    return std::string(field, len);
}

std::optional<UnitIdentity> g_expected;

// Asked again this often while waiting: a lost request or a lost
// announcement must not end the wait early.
constexpr auto kAskAgain = std::chrono::milliseconds(300);

// The index of the listed unit with the expected texts, waiting for it and
// asking the units to announce themselves again meanwhile.
std::optional<uint32_t> find_expected(int wait_ms) {
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::milliseconds(wait_ms);
    auto next_ask = start + kAskAgain;
    for (;;) {
        const int64_t n = GetNumberOfZAVs();
        for (int64_t i = 0; i < n; ++i) {
            ZavInfo info{};
            if (GetZavInfo(static_cast<uint32_t>(i), &info) == 1 && identity_of(info) == *g_expected)
                return static_cast<uint32_t>(i);
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline || platform::interrupt_requested()) return std::nullopt;
        if (now >= next_ask) {
            RefreshAvailableZAVs();  // a failed send is retried at the next turn
            next_ask = now + kAskAgain;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace

void expect_unit(const UnitIdentity& identity) { g_expected = identity; }

LinkScope::LinkScope() {
    // The library's worker threads start inside Open and inherit this mask.
    platform::InterruptsBlocked blocked;
    if (Open() != 1) throw ToolError(kExitLink, "the library's link did not open (Open returned -1)");
}

LinkScope::~LinkScope() { Close(); }

UnitIdentity identity_of(const ZavInfo& info) {
    return {bounded(info.szZavText1), bounded(info.szZavText2), bounded(info.szSourceText1),
            bounded(info.szSourceText2)};
}

int64_t wait_for_units(int64_t min_index, int wait_ms) {
    using Clock = std::chrono::steady_clock;
    // Open broadcast once; ask again while waiting.
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::milliseconds(wait_ms);
    auto next_ask = start + kAskAgain;
    for (;;) {
        const int64_t n = GetNumberOfZAVs();
        const auto now = Clock::now();
        if (n > min_index || now >= deadline || platform::interrupt_requested()) return n;
        if (now >= next_ask) {
            RefreshAvailableZAVs();  // a failed send is retried at the next turn
            next_ask = now + kAskAgain;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

UnitIdentity connect_unit(uint32_t index, int wait_ms) {
    if (g_expected) {
        const auto at = find_expected(wait_ms);
        if (platform::interrupt_requested()) throw ToolError(kExitInterrupted, "interrupted while waiting for the unit");
        if (!at)
            throw ToolError(kExitNoUnit, "unit " + std::to_string(index) + " (" + quote_text(g_expected->zav_text1) +
                                             ") did not answer within " + std::to_string(wait_ms) + " ms");
        if (ConnectToZAV(*at) != 1) throw ToolError(kExitBadIndex, "unit " + std::to_string(index) + " is not listed");
        return *g_expected;
    }
    const int64_t n = wait_for_units(index, wait_ms);
    if (platform::interrupt_requested()) throw ToolError(kExitInterrupted, "interrupted while waiting for the unit");
    if (n == 0)
        throw ToolError(kExitNoUnit, "no unit answered within " + std::to_string(wait_ms) + " ms");
    if (static_cast<int64_t>(index) >= n)
        throw ToolError(kExitBadIndex, "unit index " + std::to_string(index) + " is out of range: " +
                                           std::to_string(n) + " unit(s) listed (0.." + std::to_string(n - 1) +
                                           ")");
    ZavInfo info{};
    if (GetZavInfo(index, &info) != 1 || ConnectToZAV(index) != 1)
        throw ToolError(kExitBadIndex, "unit index " + std::to_string(index) + " is not listed");
    return identity_of(info);
}

}  // namespace zavimage
