// The unit's side of the wire against byte layouts written by hand from the
// format: the records every simulated unit and scripted test unit sends.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "peer/wire.h"

namespace {

using namespace peer;

TEST(PeerWire, StrmRecordLaysOutEveryFieldLittleEndian) {
    Record p;
    p.cmd = 0x03;
    p.access = 0x11;
    p.flags = 0x2280;
    p.lba = 0x0102030405060708;
    p.count = -2;
    p.param = 0xA1B2;
    p.bparam = 0xC3;
    p.status0 = 0xD4;
    p.status1 = 0xE5;
    p.sectorSize = 0x0200;
    p.error = 0x0101;
    uint8_t b[kRecordEnd];
    WriteRecord(p, 1060, b);
    const uint8_t expected[kRecordEnd] = {
        0x02, 0x24, 0x04, 0x00, 0x06, 0x00, 0x00,              // header, length 1060
        0x03, 0x11, 0x80, 0x22,                                // cmd, access, flags
        0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,        // lba
        0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,        // count -2
        0xB2, 0xA1, 0xC3, 0xD4, 0xE5, 0x00, 0x02, 0x01, 0x01,  // param .. error
    };
    EXPECT_EQ(0, std::memcmp(b, expected, sizeof b));
    const Record q = DecodeRecord(b, kRecordEnd);
    EXPECT_EQ(q.lba, p.lba);
    EXPECT_EQ(q.count, p.count);
    EXPECT_EQ(q.flags, p.flags);
    EXPECT_EQ(q.param, p.param);
    EXPECT_EQ(q.status1, p.status1);
    EXPECT_EQ(q.error, p.error);
    // A datagram cut short reads as if the missing bytes were 0.
    const Record cut = DecodeRecord(b, kOffCount + 1);
    EXPECT_EQ(cut.lba, p.lba);
    EXPECT_EQ(cut.count, 0xFE);
    EXPECT_EQ(cut.sectorSize, 0);
    EXPECT_EQ(cut.error, 0);
}

TEST(PeerWire, AnnouncementPlacesTextsInTheirFields) {
    uint8_t b[kAnnounceSize + 8];
    std::memset(b, 0xEE, sizeof b);
    const std::string longText(100, 'x');
    ASSERT_EQ(BuildAnnouncement({"One", longText, "Three", "Four"}, b), kAnnounceSize);
    EXPECT_EQ(Get16(b + 1), kAnnounceSize);
    EXPECT_EQ(b[4], type::kZavInfo);
    const uint8_t* info = b + kHeaderSize;
    EXPECT_STREQ(reinterpret_cast<const char*>(info), "One");
    // A text too long for its field is cut so that its terminator still fits.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(info + 17)), std::string(32, 'x'));
    EXPECT_STREQ(reinterpret_cast<const char*>(info + 50), "Three");
    EXPECT_STREQ(reinterpret_cast<const char*>(info + 91), "Four");
    EXPECT_EQ(b[kAnnounceSize - 1], 0);
    EXPECT_EQ(b[kAnnounceSize], 0xEE);  // nothing written past the datagram
    // A tail fills the last field from just after its text's terminator.
    ASSERT_EQ(BuildAnnouncement({"One", "Two", "Three", "Four", 0x5A}, b), kAnnounceSize);
    EXPECT_EQ(b[kHeaderSize + 91 + 4], 0);
    EXPECT_EQ(b[kHeaderSize + 91 + 5], 0x5A);
    EXPECT_EQ(b[kAnnounceSize - 1], 0x5A);
    EXPECT_EQ(b[kHeaderSize + 90], 0);  // the field before stays as it was
    EXPECT_EQ(b[kAnnounceSize], 0xEE);
}

TEST(PeerWire, FirmwareServiceRecordIsEncodedWithItsKey) {
    const FwService fw{0x11223344, -3, 10, 20, 30, 0x8877665544332211};
    uint8_t b[kFwDatagramSize];
    ASSERT_EQ(BuildFwService(fw, b), kFwDatagramSize);
    EXPECT_EQ(b[4], type::kFwService);
    uint8_t* rec = b + kHeaderSize;
    EXPECT_EQ(Get32(rec), fw.key);              // key in the clear
    EXPECT_EQ(static_cast<int8_t>(rec[4]), -3);  // command in the clear
    // An all-zero area encodes to the key's bytes repeated.
    EXPECT_EQ(Get32(rec + 5 + 4 * 69), fw.key);
    XorFwRecord(rec);
    EXPECT_EQ(Get64(rec + 5), fw.param1);
    EXPECT_EQ(Get64(rec + 13), fw.param2);
    EXPECT_EQ(Get64(rec + 21), fw.result1);
    EXPECT_EQ(Get64(rec + 29), fw.data);
    EXPECT_EQ(Get32(rec + 5 + 4 * 69), 0u);
}

TEST(PeerWire, SummaryMapEndsWithAZeroEntryAndFitsTheDatagram) {
    std::vector<SummaryEntry> entries(kMaxSummaryEntries + 10, SummaryEntry{-7, 0xAB});
    uint8_t b[kMaxDatagram];
    Record p;
    p.cmd = cmd::kSummaryMap;
    const size_t n = BuildSummaryMap(p, entries.data(), 2, b);
    ASSERT_EQ(n, kRecordEnd + 3 * kSummaryEntrySize);
    EXPECT_EQ(Get16(b + 1), n);
    EXPECT_EQ(static_cast<int64_t>(Get64(b + 36)), -7);
    EXPECT_EQ(b[36 + 8], 0xAB);
    EXPECT_EQ(Get64(b + 36 + 18), 0u);
    const size_t full = BuildSummaryMap(p, entries.data(), entries.size(), b);
    EXPECT_LE(full, kMaxDatagram);
    EXPECT_EQ(full, kRecordEnd + kMaxSummaryEntries * kSummaryEntrySize);
    EXPECT_EQ(Get64(b + full - kSummaryEntrySize), 0u);
}

}  // namespace
