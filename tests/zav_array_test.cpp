// The device table on its own: units keyed by their IPv4 address, records
// replaced in place, lookups that copy whole records or leave the
// destination alone, growth, and readers that run while units are added.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "store/zav_array.h"
#include "sys/udp.h"

namespace {

// A sender's address as the receive call fills it, padding included.
sys::SockAddrIn Addr(const char* ip, uint16_t port, uint8_t padding) {
    sys::SockAddrIn a{};
    a.sin_family = sys::kAfInet;
    a.sin_port = sys::HostToNet16(port);
    a.sin_addr = sys::InetAddr(ip);
    std::memset(a.sin_zero, padding, sizeof a.sin_zero);
    return a;
}

// Unit k of the larger tables: 10.1.(k / 256).(k % 256).
sys::SockAddrIn UnitAddr(int k) {
    char ip[32];
    std::snprintf(ip, sizeof ip, "10.1.%d.%d", k / 256, k % 256);
    return Addr(ip, 52293, uint8_t(k));
}

// A record with texts and distinct bytes in all 632, after the texts too.
ZavInfo Info(int seed) {
    ZavInfo info;
    auto* bytes = reinterpret_cast<uint8_t*>(&info);
    for (size_t i = 0; i < sizeof info; ++i) bytes[i] = uint8_t(i * 7 + size_t(seed) * 13 + 1);
    std::snprintf(info.szZavText1, sizeof info.szZavText1, "ZAV %d", seed);
    std::snprintf(info.szSourceText2, 16, "disk %d", seed);
    return info;
}

void Add(CZavArray& table, const sys::SockAddrIn& addr, const ZavInfo& info) {
    table.AddOrUpdate(addr, &info);
}

bool Same(const ZavInfo& a, const ZavInfo& b) { return std::memcmp(&a, &b, sizeof a) == 0; }
bool Same(const sys::SockAddrIn& a, const sys::SockAddrIn& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// A failed lookup leaves its destination exactly as it was.
void ExpectNotFound(CZavArray& table, uint32_t index) {
    SCOPED_TRACE(index);
    ZavInfo info;
    std::memset(&info, 0x5A, sizeof info);
    const ZavInfo untouchedInfo = info;
    sys::SockAddrIn addr;
    std::memset(&addr, 0x5A, sizeof addr);
    const sys::SockAddrIn untouchedAddr = addr;
    EXPECT_FALSE(table.GetInfo(index, &info));
    EXPECT_FALSE(table.GetAddress(index, &addr));
    EXPECT_TRUE(Same(info, untouchedInfo));
    EXPECT_TRUE(Same(addr, untouchedAddr));
}

void ExpectUnit(CZavArray& table, uint32_t index, const sys::SockAddrIn& addr,
                const ZavInfo& info) {
    SCOPED_TRACE(index);
    ZavInfo gotInfo;
    sys::SockAddrIn gotAddr;
    ASSERT_TRUE(table.GetInfo(index, &gotInfo));
    ASSERT_TRUE(table.GetAddress(index, &gotAddr));
    EXPECT_TRUE(Same(gotInfo, info));
    EXPECT_TRUE(Same(gotAddr, addr));
}

TEST(ZavArray, EmptyTableFindsNothing) {
    CZavArray table;
    EXPECT_EQ(table.GetCount(), 0);
    for (uint32_t index : {0u, 1u, 0xFFFFFFFFu}) ExpectNotFound(table, index);
}

TEST(ZavArray, UnitIsKeyedByItsIpv4AddressAlone) {
    CZavArray table;
    const sys::SockAddrIn five = Addr("10.0.0.5", 52293, 0x11);
    const sys::SockAddrIn seven = Addr("10.0.0.7", 52293, 0x22);
    Add(table, five, Info(1));
    Add(table, seven, Info(2));
    Add(table, Addr("10.0.0.5", 52293, 0x11), Info(3));
    EXPECT_EQ(table.GetCount(), 2);
    ExpectUnit(table, 0, five, Info(3));
    ExpectUnit(table, 1, seven, Info(2));

    // Another port and padding: only the record is replaced.
    Add(table, Addr("10.0.0.7", 40000, 0x99), Info(4));
    EXPECT_EQ(table.GetCount(), 2);
    ExpectUnit(table, 0, five, Info(3));
    ExpectUnit(table, 1, seven, Info(4));

    for (uint32_t index : {2u, 0xFFFFFFFFu}) ExpectNotFound(table, index);
}

// A lookup without a destination finds nothing, for a listed unit too,
// and the table stays as it was.
TEST(ZavArray, LookupWithoutDestinationFindsNothing) {
    CZavArray table;
    const sys::SockAddrIn five = Addr("10.0.0.5", 52293, 0x11);
    for (uint32_t index : {0u, 1u}) EXPECT_FALSE(table.GetInfo(index, nullptr)) << index;
    Add(table, five, Info(1));
    for (uint32_t index : {0u, 1u, 0xFFFFFFFFu}) {
        EXPECT_FALSE(table.GetInfo(index, nullptr)) << index;
        EXPECT_FALSE(table.GetAddress(index, nullptr)) << index;
    }
    EXPECT_EQ(table.GetCount(), 1);
    ExpectUnit(table, 0, five, Info(1));
}

// The table hands out the record byte for byte, even one whose texts have
// no terminator at all.
TEST(ZavArray, RecordIsReturnedWhole) {
    CZavArray table;
    ZavInfo unterminated;
    std::memset(&unterminated, 'x', sizeof unterminated);
    Add(table, Addr("10.0.0.9", 52293, 0), unterminated);
    ExpectUnit(table, 0, Addr("10.0.0.9", 52293, 0), unterminated);
}

// Growth moves the arrays; every record and address must come along, and a
// replacement after growth touches its own unit only.
// The table grows up to its cap, keeping every unit and its index; beyond
// it a new address is not listed, while the listed units are still updated.
TEST(ZavArray, GrowthKeepsEveryUnitUpToTheCap) {
    CZavArray table;
    constexpr int kUnits = int(CZavArray::kMaxUnits);
    for (int k = 0; k < kUnits; ++k) {
        Add(table, UnitAddr(k), Info(k));
        ASSERT_EQ(table.GetCount(), k + 1);
    }
    for (int k = kUnits; k < kUnits + 50; ++k) Add(table, UnitAddr(k), Info(k));
    EXPECT_EQ(table.GetCount(), kUnits);
    for (int k = 0; k < kUnits; ++k) ExpectUnit(table, uint32_t(k), UnitAddr(k), Info(k));

    for (int k = 0; k < kUnits; k += 3) Add(table, UnitAddr(k), Info(k + 5000));
    EXPECT_EQ(table.GetCount(), kUnits);
    for (int k = 0; k < kUnits; ++k)
        ExpectUnit(table, uint32_t(k), UnitAddr(k), Info(k % 3 == 0 ? k + 5000 : k));
    ExpectNotFound(table, kUnits);
}

// One thread adds units and replaces records while another copies out every
// listed unit again and again. Each record is one byte value throughout,
// derived from its unit and its generation, so a copy that mixes two
// records, or a half-replaced one, shows.
TEST(ZavArray, ReadersNeverSeeATornRecord) {
    CZavArray table;
    constexpr int kUnits = int(CZavArray::kMaxUnits);
    const auto fill = [](int unit, int generation) { return uint8_t(unit * 3 + generation); };
    const auto record = [](uint8_t value) {
        ZavInfo info;
        std::memset(&info, value, sizeof info);
        return info;
    };

    std::atomic<bool> writing{true};
    std::atomic<int64_t> passes{0};
    std::thread writer([&] {
        for (int k = 0; k < kUnits; ++k) {
            // Now and then let the reader finish a pass, so that reads
            // interleave with the whole growth, not only its end.
            if (k % 25 == 0) {
                const int64_t seen = passes.load();
                for (int spin = 0; spin < 1000000 && passes.load() == seen; ++spin)
                    std::this_thread::yield();
            }
            Add(table, UnitAddr(k), record(fill(k, 0)));
            // Each unit j is announced again at steps 2j and 2j + 1.
            Add(table, UnitAddr(k / 2), record(fill(k / 2, 1 + k % 2)));
        }
        writing = false;
    });

    int64_t torn = 0, wrongAddress = 0, missing = 0, shrunk = 0, last = 0;
    for (bool more = true; more;) {
        more = writing.load();  // one full pass after the writer is done
        const int64_t n = table.GetCount();
        if (n < last) ++shrunk;
        last = n;
        for (int64_t i = 0; i < n; ++i) {
            ZavInfo info;
            sys::SockAddrIn addr;
            if (!table.GetInfo(uint32_t(i), &info) || !table.GetAddress(uint32_t(i), &addr)) {
                ++missing;
                continue;
            }
            if (!Same(addr, UnitAddr(int(i)))) ++wrongAddress;
            const auto* bytes = reinterpret_cast<const uint8_t*>(&info);
            const uint8_t v = bytes[0];
            bool uniform = true;
            for (size_t b = 1; b < sizeof info; ++b) uniform = uniform && bytes[b] == v;
            const bool known = v == fill(int(i), 0) || v == fill(int(i), 1) || v == fill(int(i), 2);
            if (!uniform || !known) ++torn;
        }
        ++passes;
    }
    writer.join();

    EXPECT_EQ(torn, 0);
    EXPECT_EQ(wrongAddress, 0);
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(shrunk, 0);
    EXPECT_EQ(last, kUnits);
    EXPECT_GE(passes.load(), 1);
    RecordProperty("reader_passes", std::to_string(passes.load()));
    // Every unit ends with the record of its last announcement.
    for (int k = 0; k < kUnits; ++k) {
        const int finalGeneration = 2 * k + 1 < kUnits ? 2 : (2 * k < kUnits ? 1 : 0);
        ExpectUnit(table, uint32_t(k), UnitAddr(k), record(fill(k, finalGeneration)));
    }
}

}  // namespace
