// Wire records against literal bytes: every datagram the library sends,
// compared byte for byte with hand-written hex, and the decoders of the
// records the units send, fed with buffers of exactly the received length so
// that AddressSanitizer sees any read beyond them.
#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "link/wire.h"

namespace {

using Bytes = std::vector<uint8_t>;

// "02 18 00 ..." to bytes; the expected datagrams are written out by hand.
Bytes Hex(const std::string& text) {
    Bytes out;
    std::string digits;
    for (char c : text) {
        if (c == ' ') continue;
        digits += c;
        if (digits.size() == 2) {
            out.push_back(uint8_t(std::stoul(digits, nullptr, 16)));
            digits.clear();
        }
    }
    EXPECT_TRUE(digits.empty()) << "odd number of hex digits";
    return out;
}

std::string Zeros(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += " 00";
    return s;
}

std::string ToHex(const uint8_t* p, size_t n) {
    static const char* digits = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        if (i) s += ' ';
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// Encodes into a buffer prefilled with a marker and one guard byte beyond
// the expected length, so an unwritten byte or a write past the end shows.
Bytes Encode(const StrmDrvPkt& pkt, const Bytes& data, size_t expectedLength) {
    Bytes buffer(expectedLength + 1, 0xEE);
    const uint16_t length =
        BuildStrmDrvDatagram(pkt, data.empty() ? nullptr : data.data(), data.size(), buffer.data());
    EXPECT_EQ(length, expectedLength);
    EXPECT_EQ(buffer.back(), 0xEE) << "written past the datagram";
    buffer.pop_back();
    return buffer;
}

TEST(Wire, DiscoverServiceRequestIsExact) {
    const Bytes expected = Hex("02 18 00 00 03 00 00 2A 00" + Zeros(15));
    ASSERT_EQ(expected.size(), 24u);
    Bytes buffer(25, 0xEE);
    EXPECT_EQ(BuildDiscoverServiceDatagram(buffer.data()), 24u);
    EXPECT_EQ(buffer[24], 0xEE);
    EXPECT_EQ(ToHex(buffer.data(), 24), ToHex(expected.data(), 24));
}

TEST(Wire, StatusAndCancelRequestsAreExact) {
    const struct {
        uint8_t cmd;
        const char* hex;
    } cases[] = {
        {StrmPktCmd_Status, "02 24 00 00 06 00 00 01"},
        {StrmPktCmd_Cancel, "02 24 00 00 06 00 00 05"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        StrmDrvPkt pkt{};
        pkt.bCmd = c.cmd;
        const Bytes expected = Hex(c.hex + Zeros(28));
        const Bytes got = Encode(pkt, {}, 36);
        EXPECT_EQ(ToHex(got.data(), got.size()), ToHex(expected.data(), expected.size()));
    }
}

// Each field carries distinct bytes, so a field at the wrong offset, in the
// wrong byte order or altered by the encoder shows in the hex.
TEST(Wire, EncoderCopiesEveryFieldUnchanged) {
    StrmDrvPkt pkt{};
    pkt.bCmd = 0xA1;
    pkt.bAccess = 0xB2;
    pkt.wFlags = 0xC4C3;
    pkt.qwLba = int64_t(0x0D0C0B0A09080706ull);
    pkt.qwCount = int64_t(0xF7E6D5C4B3A29180ull);
    pkt.wParam = 0x1514;
    pkt.bParam = 0x16;
    pkt.bStatus0 = 0x17;
    pkt.bStatus1 = 0x18;
    pkt.wSectorSize = 0x1A19;
    pkt.wError = 0x1C1B;
    const Bytes expected = Hex(
        "02 24 00 00 06 00 00"
        " A1 B2 C3 C4 06 07 08 09 0A 0B 0C 0D 80 91 A2 B3 C4 D5 E6 F7"
        " 14 15 16 17 18 19 1A 1B 1C");
    const Bytes got = Encode(pkt, {}, 36);
    EXPECT_EQ(ToHex(got.data(), got.size()), ToHex(expected.data(), expected.size()));
}

// An AccessData request without data keeps the host's count, however large.
TEST(Wire, AccessDataWithoutDataKeepsTheHostsCount) {
    const struct {
        int64_t lba;
        int64_t count;
        const char* hex;
    } cases[] = {
        {5000, 100000,
         "02 24 00 00 06 00 00 02 01 00 00 88 13 00 00 00 00 00 00"
         " A0 86 01 00 00 00 00 00 34 12 56 00 00 00 02 00 00"},
        {0x0123456789, 0x123456789A,
         "02 24 00 00 06 00 00 02 01 00 00 89 67 45 23 01 00 00 00"
         " 9A 78 56 34 12 00 00 00 34 12 56 00 00 00 02 00 00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        StrmDrvPkt pkt{};
        pkt.bCmd = StrmPktCmd_AccessData;
        pkt.bAccess = 1;
        pkt.qwLba = c.lba;
        pkt.qwCount = c.count;
        pkt.wParam = 0x1234;
        pkt.bParam = 0x56;
        pkt.wSectorSize = 512;
        const Bytes expected = Hex(c.hex);
        const Bytes got = Encode(pkt, {}, 36);
        EXPECT_EQ(ToHex(got.data(), got.size()), ToHex(expected.data(), expected.size()));
    }
}

// The three shapes of a write datagram: header and record as literal hex,
// then the data copied byte for byte. The host's flags, 0x80 among them,
// go out as given.
TEST(Wire, WriteDatagramsHaveTheirLengthsAndData) {
    const struct {
        int64_t count;
        uint16_t sectorSize;
        size_t length;
        const char* hex;  // bytes 0..35
    } cases[] = {
        {2, 512, 1060,
         "02 24 04 00 06 00 00 02 03 81 10 E8 03 00 00 00 00 00 00"
         " 02 00 00 00 00 00 00 00 00 00 00 00 00 00 02 00 00"},
        {1, 512, 548,
         "02 24 02 00 06 00 00 02 03 81 10 E8 03 00 00 00 00 00 00"
         " 01 00 00 00 00 00 00 00 00 00 00 00 00 00 02 00 00"},
        {1000, 1, 1036,
         "02 0C 04 00 06 00 00 02 03 81 10 E8 03 00 00 00 00 00 00"
         " E8 03 00 00 00 00 00 00 00 00 00 00 00 01 00 00 00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        StrmDrvPkt pkt{};
        pkt.bCmd = StrmPktCmd_AccessData;
        pkt.bAccess = StrmPktAccess_Write;
        pkt.wFlags = 0x1081;
        pkt.qwLba = 1000;
        pkt.qwCount = c.count;
        pkt.wSectorSize = c.sectorSize;
        Bytes data(size_t(c.count) * c.sectorSize);
        for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 13 + (i >> 8) + 1);
        const Bytes expected = Hex(c.hex);
        const Bytes got = Encode(pkt, data, c.length);
        ASSERT_EQ(got.size(), c.length);
        EXPECT_EQ(ToHex(got.data(), 36), ToHex(expected.data(), expected.size()));
        EXPECT_EQ(std::memcmp(got.data() + 36, data.data(), data.size()), 0);
    }
}

// A data packet as a unit sends it (with data behind the record).
const char* const kFullReply =
    "02 28 00 00 06 00 00 03 07 34 12 F0 DE BC 9A 78 56 34 12"
    " 10 32 54 76 98 BA DC FE 22 11 33 44 55 00 02 66 77 AA BB CC DD";

// Fields of the packed records are compared by value (unary +): gtest would
// otherwise bind references to misaligned members.
TEST(Wire, DecodesAFullStreamDriverRecord) {
    const Bytes bytes = Hex(kFullReply);
    const StrmDrvPkt p = DecodeStrmDrvPkt(bytes.data(), bytes.size());
    EXPECT_EQ(+p.bCmd, 3);
    EXPECT_EQ(+p.bAccess, 7);
    EXPECT_EQ(+p.wFlags, 0x1234);
    EXPECT_EQ(+p.qwLba, int64_t(0x123456789ABCDEF0ull));
    EXPECT_EQ(+p.qwCount, int64_t(0xFEDCBA9876543210ull));
    EXPECT_EQ(+p.wParam, 0x1122);
    EXPECT_EQ(+p.bParam, 0x33);
    EXPECT_EQ(+p.bStatus0, 0x44);
    EXPECT_EQ(+p.bStatus1, 0x55);
    EXPECT_EQ(+p.wSectorSize, 512);
    EXPECT_EQ(+p.wError, 0x7766);
}

// A datagram that ends before offset 36: every field wholly within the
// received bytes reads as sent, every field wholly beyond them reads 0, and
// nothing beyond the buffer (exactly `length` bytes on the heap) is read.
TEST(Wire, ShortStreamDriverDatagramReadsNothingBeyondItsLength) {
    const Bytes full = Hex(kFullReply);
    const StrmDrvPkt whole = DecodeStrmDrvPkt(full.data(), full.size());
    struct Field {
        const char* name;
        size_t offset, width;
        uint64_t (*get)(const StrmDrvPkt&);
    };
    const Field fields[] = {
        {"bCmd", 7, 1, [](const StrmDrvPkt& p) { return uint64_t(p.bCmd); }},
        {"bAccess", 8, 1, [](const StrmDrvPkt& p) { return uint64_t(p.bAccess); }},
        {"wFlags", 9, 2, [](const StrmDrvPkt& p) { return uint64_t(p.wFlags); }},
        {"qwLba", 11, 8, [](const StrmDrvPkt& p) { return uint64_t(p.qwLba); }},
        {"qwCount", 19, 8, [](const StrmDrvPkt& p) { return uint64_t(p.qwCount); }},
        {"wParam", 27, 2, [](const StrmDrvPkt& p) { return uint64_t(p.wParam); }},
        {"bParam", 29, 1, [](const StrmDrvPkt& p) { return uint64_t(p.bParam); }},
        {"bStatus0", 30, 1, [](const StrmDrvPkt& p) { return uint64_t(p.bStatus0); }},
        {"bStatus1", 31, 1, [](const StrmDrvPkt& p) { return uint64_t(p.bStatus1); }},
        {"wSectorSize", 32, 2, [](const StrmDrvPkt& p) { return uint64_t(p.wSectorSize); }},
        {"wError", 34, 2, [](const StrmDrvPkt& p) { return uint64_t(p.wError); }},
    };
    for (size_t length = 0; length < 36; ++length) {
        SCOPED_TRACE(length);
        std::unique_ptr<uint8_t[]> exact(new uint8_t[length]);
        std::memcpy(exact.get(), full.data(), length);
        const StrmDrvPkt p = DecodeStrmDrvPkt(exact.get(), length);
        for (const Field& f : fields) {
            if (f.offset + f.width <= length) {
                EXPECT_EQ(f.get(p), f.get(whole)) << f.name;
            } else if (f.offset >= length) {
                EXPECT_EQ(f.get(p), 0u) << f.name;
            }
        }
    }
}

// A 285-byte record with distinct bytes and the given key bytes in front.
Bytes FwRecord(const char* keyHex, uint8_t cmd) {
    Bytes r = Hex(keyHex);
    r.push_back(cmd);
    for (size_t j = 0; j < 280; ++j) r.push_back(uint8_t(j * 37 + 11));
    return r;
}

TEST(Wire, FwServiceXorWithKeyBytesAndTwiceRestores) {
    const Bytes original = FwRecord("D4 C3 B2 A1", 0x42);  // Key 0xA1B2C3D4
    const uint8_t key[4] = {0xD4, 0xC3, 0xB2, 0xA1};
    Bytes r = original;
    XorFwServicePkt(r.data());
    EXPECT_EQ(std::memcmp(r.data(), original.data(), 5), 0) << "Key and Cmd travel in the clear";
    size_t wrong = 0;
    for (size_t j = 0; j < 280; ++j)
        if (r[5 + j] != uint8_t(original[5 + j] ^ key[j % 4])) ++wrong;
    EXPECT_EQ(wrong, 0u);
    XorFwServicePkt(r.data());
    EXPECT_EQ(r, original);
}

TEST(Wire, FwServiceWithKeyZeroStaysUnchanged) {
    const Bytes original = FwRecord("00 00 00 00", 0x42);
    Bytes r = original;
    XorFwServicePkt(r.data());
    EXPECT_EQ(r, original);
    const FwServicePkt p = DecodeFwServicePkt(original.data(), original.size());
    EXPECT_EQ(std::memcmp(&p, original.data(), sizeof p), 0);
}

// All-zero encoded bytes decode to the key's bytes repeated 70 times; Cmd
// 0x80 is the signed -128.
TEST(Wire, FwServiceAllZeroPayloadDecodesToTheKey) {
    Bytes r = Hex("D4 C3 B2 A1 80");
    r.resize(285, 0);
    const FwServicePkt p = DecodeFwServicePkt(r.data(), r.size());
    EXPECT_EQ(+p.Key, 0xA1B2C3D4u);
    EXPECT_EQ(+p.Cmd, -128);
    EXPECT_EQ(+p.Param1, 0xA1B2C3D4A1B2C3D4ull);
    EXPECT_EQ(+p.Param2, 0xA1B2C3D4A1B2C3D4ull);
    EXPECT_EQ(+p.Result1, 0xA1B2C3D4A1B2C3D4ull);
    const Bytes repeatedKey = Hex([] {
        std::string s;
        for (int i = 0; i < 64; ++i) s += "D4 C3 B2 A1 ";
        return s;
    }());
    EXPECT_EQ(std::memcmp(p.data, repeatedKey.data(), 256), 0);

    XorFwServicePkt(r.data());
    size_t wrong = 0;
    for (size_t j = 0; j < 280; ++j)
        if (r[5 + j] != repeatedKey[j % 4]) ++wrong;
    EXPECT_EQ(wrong, 0u);
}

// A shorter payload decodes from exactly its own bytes: those received
// decode as in the whole record, the missing ones as if zero on the wire.
TEST(Wire, ShortFwServicePayloadReadsNothingBeyondIt) {
    const Bytes whole = FwRecord("78 56 34 12", 0x80);
    const uint8_t key[4] = {0x78, 0x56, 0x34, 0x12};
    const FwServicePkt full = DecodeFwServicePkt(whole.data(), whole.size());
    const auto* fullBytes = reinterpret_cast<const uint8_t*>(&full);
    for (size_t length : {size_t(0), size_t(4), size_t(5), size_t(6), size_t(29), size_t(100),
                          size_t(284)}) {
        SCOPED_TRACE(length);
        std::unique_ptr<uint8_t[]> exact(new uint8_t[length]);
        std::memcpy(exact.get(), whole.data(), length);
        const FwServicePkt p = DecodeFwServicePkt(exact.get(), length);
        const auto* got = reinterpret_cast<const uint8_t*>(&p);
        EXPECT_EQ(std::memcmp(got, fullBytes, length), 0);
        if (length >= 4) {
            size_t wrong = 0;
            for (size_t i = std::max<size_t>(length, 5); i < 285; ++i)
                if (got[i] != key[(i - 5) % 4]) ++wrong;
            EXPECT_EQ(wrong, 0u);
        }
    }
}

TEST(Wire, DecodesSummaryMapEntries) {
    const Bytes datagram = Hex(
        "02 3F 00 00 06 00 00 04" + Zeros(28) +
        " 88 77 66 55 44 33 22 11 05"
        " FF FF FF FF FF FF FF FF 80"
        " 00 00 00 00 00 00 00 00 C7");
    ASSERT_EQ(datagram.size(), 36u + 27u);
    // Exactly the received bytes on the heap: reading the last entry must
    // stay within them.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[datagram.size()]);
    std::memcpy(exact.get(), datagram.data(), datagram.size());
    const struct {
        int64_t value;
        uint8_t code;
    } expected[] = {{0x1122334455667788, 0x05}, {-1, 0x80}, {0, 0xC7}};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const SummaryMapEntry e = DecodeSummaryMapEntry(exact.get(), i);
        EXPECT_EQ(+e.qwValue, expected[i].value);
        EXPECT_EQ(+e.bCode, expected[i].code);
    }
}

}  // namespace
