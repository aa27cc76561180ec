// Discovery and the receive thread: the broadcast, announcements and the
// device table behind GetNumberOfZAVs / GetZavInfo / ConnectToZAV, the
// acceptance rule, firmware-service lines, receive errors, the throughput
// line, which unit may drive an operation, and table reads that race the
// receive thread. Units of this program live at 127.0.0.30 to 127.0.0.49.
#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "api/ZavAPI.h"
#include "api/global.h"
#include "link/core/operation.h"
#include "link/stream.h"
#include "tests/support/capture.h"
#include "tests/support/registry_fixture.h"
#include "tests/support/test_unit.h"

using namespace zavtest;

namespace {

// Both codes select requests in what a test unit has received, through ReceivedStrm and
// WaitForCount; the same values go into Reply to build a unit's answers to them.
constexpr uint8_t kCmdAccess = 2;
constexpr uint8_t kCmdCancel = 5;
// Compared byte for byte: this text starts each firmware-service line and Feed counts its
// occurrences, while kRateEnd, with its two trailing spaces, marks the end of a throughput line.
constexpr const char* kFwLine = "\nCZavDataStrm: FwServicePkt: ";
constexpr const char* kRateEnd = " Bytes/Ms;  ";

CZavDataStrm& S() { return TheZavDataStrm(); }

// The predicate runs before the deadline is looked at, so it is evaluated at least once, and a
// condition that becomes true during the last sleep still counts as success. It is called about
// once per millisecond on the test's own thread.
bool Eventually(const std::function<bool()>& pred, int timeoutMs = 3000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        SleepMs(1);
    }
    return true;
}

// The address bytes, in network order, read as a little-endian number.
uint32_t AddressNumber(uint32_t netOrder) {
    uint8_t b[4];
    std::memcpy(b, &netOrder, 4);
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

// The closing colon and space make the match exact: the number of one unit can't match as the
// beginning of a longer number.
std::string LinePrefix(const TestUnit& u) {
    return "\nCZavDataStrm: ZAV " + std::to_string(AddressNumber(u.Address())) + ": ";
}

// Finds an entry by address alone and ignores the port. The signed 64-bit result leaves room for
// -1, which Info and Address16 accept and turn into an empty result, so callers can pass it on
// unchecked.
int64_t IndexOf(uint32_t address) {
    const int64_t n = GetNumberOfZAVs();
    for (int64_t i = 0; i < n; ++i) {
        sys::SockAddrIn a{};
        if (S().Devices().GetAddress(uint32_t(i), &a) && a.sin_addr == address) return i;
    }
    return -1;
}

// Returns the raw bytes of the whole struct, so that a comparison covers the tail beyond the texts
// as well. An unlisted unit gives an empty vector, which never equals the 632 bytes of RecordOf;
// polling loops rely on that while an entry is still to come.
Bytes Info(int64_t index) {
    ZavInfo info;
    if (index < 0 || GetZavInfo(uint32_t(index), &info) != 1) return {};
    const auto* p = reinterpret_cast<const uint8_t*>(&info);
    return Bytes(p, p + sizeof info);
}

// The record expected in the table: what follows the 7 header bytes, cut at 632 bytes and filled
// up with zeros. An announcement of 27 bytes gives 20 bytes of content and 612 zeros.
Bytes RecordOf(const Bytes& announcement) {
    Bytes r(632, 0);
    for (size_t i = 0; i < 632 && 7 + i < announcement.size(); ++i) r[i] = announcement[7 + i];
    return r;
}

// The stored socket address as raw bytes, port included, so two results can be compared in one
// step. Empty for a negative or unknown index.
Bytes Address16(int64_t index) {
    sys::SockAddrIn a{};
    if (index < 0 || !S().Devices().GetAddress(uint32_t(index), &a)) return {};
    const auto* p = reinterpret_cast<const uint8_t*>(&a);
    return Bytes(p, p + sizeof a);
}

// Same byte form as Address16, so that equality with an entry's address shows which unit requests
// go to.
Bytes ConnectedAddress() {
    const sys::SockAddrIn a = S().WithCore([](zavcore::CLinkCore& c) { return c.Unit(); });
    const auto* p = reinterpret_cast<const uint8_t*>(&a);
    return Bytes(p, p + sizeof a);
}

// A firmware-service datagram: the 285-byte record with bytes 5..284
// XOR-ed with the key's bytes in little-endian order, then cut or padded
// with zero bytes to `length`.
Bytes FwService(uint32_t key, uint8_t cmd, uint64_t p1, uint64_t p2, uint64_t r1, uint64_t data0,
                size_t length = 292) {
    // The layout behind the offsets: 7 header bytes, then the key (4) and the command (1), which
    // stay plain, then three 8-byte values, which puts the data area at byte 36. Its 256 bytes end
    // at 292, the default length.
    Bytes b(peer::kFwDatagramSize, 0);
    peer::BuildFwService({key, int8_t(cmd), p1, p2, r1, data0}, b.data());
    // The rest of the data area (not shown), encoded with the key as well.
    for (size_t i = 8; i < 256; ++i) b[36 + i] ^= uint8_t(0xC0 + i);
    // Resizing comes after the encoding, so padding is plain zero bytes and a cut removes encoded
    // ones. A length of 64 still holds all the fields shown in the line, since those end at byte
    // 44.
    b.resize(length, 0);
    return b;
}

// A marker whose line shows that every datagram the unit sent before it
// has been handled.
Bytes Marker(uint32_t key) { return FwService(key, 0, 0, 0, 0, 0); }
// The text must match the library's format exactly, with the key in upper-case hex without leading
// zeros. The key is the only part that varies, so it alone tells one marker from another.
std::string MarkerLine(uint32_t key) {
    char line[160];
    std::snprintf(line, sizeof line,
                  "%sCmd=0, Key=%X, Param1=0, Param2=0, Result1=0, data[0000000000000000]\n",
                  kFwLine, unsigned(key));
    return line;
}

// A datagram that is received and dropped; it leaves `fill` bytes in the
// library's receive buffer, so a later shorter datagram shows whether
// anything beyond its own bytes is read.
Bytes Filler(uint8_t fill) {
    // 1600 bytes is the longest datagram received without an error, so the whole buffer gets
    // overwritten. The first byte passes the acceptance rule and type 7 fails it, hence no line
    // and no table entry.
    Bytes b(1600, fill);
    b[0] = 2;
    b[4] = 7;
    return b;
}

// The discovery request as the library sends it.
Bytes DiscoveryRequest() {
    // Bytes not set here must be zero: the broadcast test compares all 24. The same datagram sent
    // by a unit must be dropped, since type 3 is not one the library accepts.
    Bytes b(24, 0);
    b[0] = 2;
    b[1] = 24;
    b[4] = 3;
    b[7] = 42;
    return b;
}

// Takes the datagram by value, so the caller's copy stays as it was and calls can be nested. The
// position must lie inside the datagram; it is not checked.
Bytes WithByte(Bytes b, size_t at, uint8_t v) {
    b[at] = v;
    return b;
}

// Also lengthens: when n is larger than the datagram, zero bytes are appended. Cut(kFwFull, 1060)
// turns 292 bytes into 1060.
Bytes Cut(Bytes b, size_t n) {
    b.resize(n);
    return b;
}

// Opening is left to each test, because some need a listener or a fake clock in place first. The
// device table outlives Close and therefore the single test, so tests that reuse an address must
// compare with the counts and records they found at the start, not with an empty table.
class Discovery : public testing::Test {
protected:
    // An operation left running by a failed or unfinished test is cancelled before the link
    // closes, so that it can't reach into the next test.
    void TearDown() override {
        if (GetStatus() == ZAV_STATUS_ACTIVE) CancelCurrentOperation();
        Close();
    }
    // Clearing the log here lets tests compare the whole log text afterwards, without the lines
    // that Open writes.
    void OpenLink() {
        ASSERT_EQ(Open(), 1) << log.Text();
        log.Clear();
    }
    // Sends an announcement and waits until it is logged and in the table
    // (the line comes first, the table entry right after it).
    void Announce(TestUnit& u, const Bytes& announcement) {
        // The lines already logged are counted before sending; otherwise a line from an earlier
        // announcement would end the wait at once. The record is compared too, because the line
        // appears before the table is updated. The ASSERT leaves only this helper, not the calling
        // test.
        const std::string prefix = LinePrefix(u);
        const size_t seen = log.Count(prefix);
        u.Send(announcement);
        ASSERT_TRUE(Eventually([&] {
            return log.Count(prefix) > seen &&
                   Info(IndexOf(u.Address())) == RecordOf(announcement);
        })) << log.Text();
    }
    // Sends a marker and waits for its line: everything the unit sent
    // before it has been handled then.
    void Mark(TestUnit& u, uint32_t key) {
        // Works because one thread handles the datagrams in the order they arrive. Any unit may
        // send a marker, connected or not, and it adds no table entry. Before a key is used again
        // the log must be cleared, or the older line satisfies the wait.
        u.Send(Marker(key));
        ASSERT_TRUE(log.WaitFor(MarkerLine(key))) << log.Text();
    }
    void SendAndMark(TestUnit& u, const Bytes& datagram, uint32_t key) {
        u.Send(datagram);
        Mark(u, key);
    }
    // The unit must have announced itself before. The check for a negative index comes first
    // because -1 would turn into 0xFFFFFFFF in the cast.
    void Connect(TestUnit& u) {
        const int64_t index = IndexOf(u.Address());
        ASSERT_GE(index, 0);
        ASSERT_EQ(ConnectToZAV(uint32_t(index)), 1);
    }

    // Members are destroyed after TearDown has run and in reverse order, so the log is still there
    // when TearDown closes the link.
    AdapterSetting setting;
    LogCapture log;
};

// ---- discovery end to end ----

TEST_F(Discovery, BroadcastAnnouncementsTableAndChosenUnit) {
    TestUnit a{"127.0.0.30"};
    TestUnit b{"127.0.0.31"};
    const Bytes annA = Announcement("ZAV-30", "Imager A", "Disk 1", "WD 2TB", 0xA5);
    const Bytes annB = Announcement("ZAV-31", "Imager B", "Disk 2", "ST 4TB", 0x5A);
    // Other tests use these addresses too, so either unit may already be listed. Only those
    // missing at this point can raise the count: with .30 known and .31 new, fresh is 1.
    const int64_t before = GetNumberOfZAVs();
    const int64_t fresh = (IndexOf(a.Address()) < 0 ? 1 : 0) + (IndexOf(b.Address()) < 0 ? 1 : 0);
    // Hears the broadcast as every unit on the network does.
    UnitSocket listener;
    // Listener and responder must both exist before Open, which sends the broadcast; a socket
    // bound later would miss it.
    ASSERT_TRUE(listener.Bind(Ipv4("255.255.255.255"), 52293));
    DiscoveryResponder responder({{&a, annA}, {&b, annB}});

    ASSERT_EQ(Open(), 1);
    uint8_t buffer[2048];
    uint16_t fromPort = 0;
    const int n = listener.Receive(buffer, sizeof buffer, nullptr, &fromPort, 3000);
    // Fatal on purpose: the next line builds a range from n, which must not be negative.
    ASSERT_EQ(n, 24);
    EXPECT_EQ(Bytes(buffer, buffer + n), DiscoveryRequest());
    EXPECT_EQ(fromPort, TestUnit::LibraryPort());

    // The number is written out here instead of being taken from LinePrefix, so this test also
    // checks the helper's arithmetic: 127 + 30 * 16777216.
    const std::string lineA =
        "\nCZavDataStrm: ZAV 503316607: ZAV-30 Imager A\n   Source: Disk 1 WD 2TB\n";
    const std::string lineB =
        "\nCZavDataStrm: ZAV 520093823: ZAV-31 Imager B\n   Source: Disk 2 ST 4TB\n";
    ASSERT_TRUE(log.WaitFor(lineA)) << log.Text();
    ASSERT_TRUE(log.WaitFor(lineB)) << log.Text();
    // The log line comes before the table entry, so seeing both lines does not yet mean that both
    // records can be read.
    ASSERT_TRUE(Eventually([&] {
        return Info(IndexOf(a.Address())) == RecordOf(annA) &&
               Info(IndexOf(b.Address())) == RecordOf(annB);
    }));
    EXPECT_EQ(GetNumberOfZAVs(), before + fresh);
    const int64_t indexA = IndexOf(a.Address());
    const int64_t indexB = IndexOf(b.Address());
    EXPECT_EQ(Info(indexA), RecordOf(annA)) << "all 632 bytes, tail included";
    EXPECT_EQ(Info(indexB), RecordOf(annB));

    // Asked again, the units keep their indices.
    ASSERT_EQ(RefreshAvailableZAVs(), 0u);
    // Two of each: one line answers the broadcast from Open, the other the refresh.
    ASSERT_TRUE(Eventually([&] { return log.Count(lineA) == 2 && log.Count(lineB) == 2; }))
        << log.Text();
    EXPECT_EQ(GetNumberOfZAVs(), before + fresh);
    EXPECT_EQ(IndexOf(a.Address()), indexA);
    EXPECT_EQ(IndexOf(b.Address()), indexB);

    // Requests go to the chosen unit only.
    ASSERT_EQ(ConnectToZAV(uint32_t(indexB)), 1);
    EXPECT_EQ(ConnectedAddress(), Address16(indexB));
    ASSERT_EQ(AccessData(1, 0, 0, 16, 0, 0, 512, nullptr), 0u);
    ASSERT_EQ(CancelCurrentOperation(), 0u);
    // The cancel request follows the access request, so once it has arrived the count of access
    // requests on the next line is final.
    ASSERT_TRUE(b.WaitForCount(kCmdCancel, 1));
    EXPECT_EQ(b.ReceivedStrm(kCmdAccess).size(), 1u);
    for (const Datagram& d : a.Received()) EXPECT_FALSE(d.IsStrm()) << "unit .30 got a request";
}

// ---- the announcement line and the stored record ----

struct LineCase {
    // One datagram with the exact log line and the 632-byte record it must lead to.
    const char* name;
    Bytes datagram;
    std::string line;
    Bytes record;
};
// Found by GoogleTest through its argument type; failures then show the case name instead of a
// dump of the struct's bytes.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

LineCase FullFields() {
    const std::string t1(17, 'A'), t2(33, 'B'), s1(41, 'C'), s2(541, 'D');
    // Texts without a terminator, which no well-formed announcement has.
    Bytes a = Announcement("", "", "", "");
    // The lengths 17, 33, 41 and 541 add up to 632, the whole record, so no byte is left for a
    // terminator. The line comes out right only if each text is cut at its field's width; reading
    // on to a zero byte would run into the next field.
    size_t at = 7;
    for (const std::string* t : {&t1, &t2, &s1, &s2}) {
        std::copy(t->begin(), t->end(), a.begin() + std::ptrdiff_t(at));
        at += t->size();
    }
    return {"TextsFillTheirFields", a,
            "\nCZavDataStrm: ZAV 587202687: " + t1 + " " + t2 + "\n   Source: " + s1 + " " + s2 +
                "\n",
            RecordOf(a)};
}

// 20 bytes of content are the 17-byte first field and 3 bytes of the second, so "defghij" shows as
// "def". Both source texts lie beyond the end and show as empty, which leaves just the two spaces.
LineCase ShortAnnouncement() {
    const Bytes a = Cut(Announcement("abc", "defghij", "x", "y"), 7 + 20);
    return {"EndsWithinTheSecondText", a,
            "\nCZavDataStrm: ZAV 587202687: abc def\n   Source:  \n", RecordOf(a)};
}

class AnnouncementLine : public Discovery, public testing::WithParamInterface<LineCase> {};

TEST_P(AnnouncementLine, ShowsTheFieldsAndStoresTheRecord) {
    const LineCase& c = GetParam();
    OpenLink();
    TestUnit u{"127.0.0.35"};
    // Leaves 'Q' in the receive buffer. If a short announcement were read beyond its end, the
    // letter would show up in the line or in the stored record.
    u.Send(Filler('Q'));
    SendAndMark(u, c.datagram, 0x3500);
    EXPECT_EQ(log.Text(), c.line + MarkerLine(0x3500));
    EXPECT_EQ(Info(IndexOf(u.Address())), c.record);
}

// The 5-byte case ends before the header does but still has its type in byte 4, so it counts as an
// announcement with an all-zero record. All cases share one unit address, and each overwrites the
// record of the one before.
INSTANTIATE_TEST_SUITE_P(
    Discovery, AnnouncementLine,
    testing::Values(
        LineCase{"Texts", Announcement("Z1", "Two words", "S one", "S two", 0xEE),
                 "\nCZavDataStrm: ZAV 587202687: Z1 Two words\n   Source: S one S two\n",
                 RecordOf(Announcement("Z1", "Two words", "S one", "S two", 0xEE))},
        FullFields(), ShortAnnouncement(),
        LineCase{"ShorterThanTheHeader", Bytes{2, 0, 0, 0, 2},
                 "\nCZavDataStrm: ZAV 587202687:  \n   Source:  \n", Bytes(632, 0)},
        // The type is byte 4 alone: 02 01 in bytes 4-5 is an announcement.
        LineCase{"TypeFromByteFourOnly", WithByte(Announcement("hi", "lo", "s", "t"), 5, 1),
                 "\nCZavDataStrm: ZAV 587202687: hi lo\n   Source: s t\n",
                 RecordOf(Announcement("hi", "lo", "s", "t"))}),
    [](const testing::TestParamInfo<LineCase>& i) { return std::string(i.param.name); });

// ---- re-announcements ----

TEST_F(Discovery, ReannouncementKeepsTheIndexAndTakesTheLaterRecord) {
    OpenLink();
    TestUnit a{"127.0.0.32"};
    TestUnit b{"127.0.0.33"};
    const int64_t before = GetNumberOfZAVs();
    // Looked up before anything is sent, because either unit may be listed from an earlier test.
    const bool aNew = IndexOf(a.Address()) < 0, bNew = IndexOf(b.Address()) < 0;
    const Bytes first = Announcement("first", "a", "s", "t", 1);
    const Bytes other = Announcement("other", "b", "s", "t", 2);
    const Bytes later = Announcement("later", "a", "s", "t", 3);
    Announce(a, first);
    Announce(b, other);
    Announce(a, later);
    EXPECT_EQ(GetNumberOfZAVs(), before + (aNew ? 1 : 0) + (bNew ? 1 : 0));
    const int64_t indexA = IndexOf(a.Address());
    EXPECT_EQ(Info(indexA), RecordOf(later));
    EXPECT_EQ(Info(IndexOf(b.Address())), RecordOf(other));
    // The order is known only when both entries were added here, a before b. Entries from earlier
    // tests may stand in either order.
    if (aNew && bNew) {
        EXPECT_LT(indexA, IndexOf(b.Address()));
    }
    EXPECT_EQ(log.Count(LinePrefix(a) + "first a\n"), 1u);
    EXPECT_EQ(log.Count(LinePrefix(a) + "later a\n"), 1u);
    const Bytes stored = Address16(indexA);
    ASSERT_EQ(stored.size(), 16u);
    // Bytes 2 and 3 of a socket address hold the port, high byte first: 0xCC, 0x45 is 204 * 256 +
    // 69 = 52293.
    EXPECT_EQ(stored[2] << 8 | stored[3], 52293);

    // From any other source port it is no unit's datagram: dropped unlogged.
    log.Clear();
    a.SendFromOtherPort(Announcement("moved", "a", "s", "t", 4), 52294);
    Mark(a, 0x3201);
    EXPECT_EQ(log.Text(), MarkerLine(0x3201));
    EXPECT_EQ(Info(indexA), RecordOf(later));
    EXPECT_EQ(Address16(indexA), stored);
}

// ---- indices ----

TEST_F(Discovery, BadIndicesChangeNothingAndUnitsSurviveCloseAndOpen) {
    OpenLink();
    TestUnit u{"127.0.0.41"};
    Announce(u, Announcement("kept", "over", "close", "open", 0x41));
    Connect(u);
    const Bytes connected = ConnectedAddress();
    EXPECT_EQ(connected, Address16(IndexOf(u.Address())));
    const int64_t n = GetNumberOfZAVs();
    // The first index past the end, the one after it and the largest 32-bit value, which would
    // catch a signed or wrapping comparison.
    for (uint32_t bad : {uint32_t(n), uint32_t(n + 1), 0xFFFFFFFFu}) {
        ZavInfo info;
        // The pattern shows whether a failed call writes to the caller's struct: all bytes must
        // still be 0xCD afterwards.
        std::memset(&info, 0xCD, sizeof info);
        EXPECT_EQ(GetZavInfo(bad, &info), 0) << bad;
        const auto* p = reinterpret_cast<const uint8_t*>(&info);
        EXPECT_EQ(Bytes(p, p + sizeof info), Bytes(sizeof info, 0xCD)) << bad;
        EXPECT_EQ(ConnectToZAV(bad), 0) << bad;
        EXPECT_EQ(ConnectedAddress(), connected) << bad;
    }

    // The snapshot covers the whole table, entries of earlier tests included, because Close and
    // Open must keep all of them and their order.
    std::vector<std::pair<Bytes, Bytes>> table;
    for (int64_t i = 0; i < n; ++i) table.emplace_back(Address16(i), Info(i));
    // The count is compared first, so that a table that shrank or grew is reported without reading
    // entries that may not be there.
    auto same = [&] {
        if (GetNumberOfZAVs() != n) return false;
        for (int64_t i = 0; i < n; ++i)
            if (table[size_t(i)] != std::pair(Address16(i), Info(i))) return false;
        return true;
    };
    Close();
    EXPECT_TRUE(same()) << "while closed";
    ASSERT_EQ(Open(), 1);
    EXPECT_TRUE(same()) << "after the next Open";
    EXPECT_EQ(ConnectedAddress(), connected);
}

// ---- the acceptance rule ----

struct DropCase {
    const char* name;
    Bytes datagram;
    bool otherPort;  // sent from port 52294 instead of 52293
};
void PrintTo(const DropCase& c, std::ostream* os) { *os << c.name; }

class Dropped : public Discovery, public testing::WithParamInterface<DropCase> {};

TEST_P(Dropped, SilentlyAndWithoutEffect) {
    const DropCase& c = GetParam();
    OpenLink();
    TestUnit u{"127.0.0.36"};
    const int64_t n = GetNumberOfZAVs();
    // Empty when the unit is not listed. Equality at the end then means that it was not added;
    // otherwise it means that its record was not touched.
    const Bytes before = Info(IndexOf(u.Address()));
    if (c.otherPort)
        u.SendFromOtherPort(c.datagram, 52294);
    else
        u.Send(c.datagram);
    Mark(u, 0x3601);
    EXPECT_EQ(log.Text(), MarkerLine(0x3601));
    EXPECT_EQ(GetNumberOfZAVs(), n);
    EXPECT_EQ(Info(IndexOf(u.Address())), before);
}

// The cases sent from port 52293 vary the first byte and the type; the last two would be accepted
// as they are and fail only by their source port. Byte 4 set to 0 with 2 in byte 5 shows that the
// type is not looked for in the high byte.
INSTANTIATE_TEST_SUITE_P(
    Discovery, Dropped,
    testing::Values(
        DropCase{"FirstByteOne", WithByte(Announcement("no", "no", "no", "no"), 0, 1), false},
        DropCase{"DiscoveryRequestType", DiscoveryRequest(), false},
        DropCase{"TypeSeven", WithByte(Announcement("no", "no", "no", "no"), 4, 7), false},
        DropCase{"TypeInTheHighByteOnly",
                 WithByte(WithByte(Announcement("no", "no", "no", "no"), 4, 0), 5, 2), false},
        DropCase{"AnnouncementFromOtherPort", Announcement("no", "no", "no", "no"), true},
        DropCase{"FwServiceFromOtherPort", FwService(1, 2, 3, 4, 5, 6), true}),
    [](const testing::TestParamInfo<DropCase>& i) { return std::string(i.param.name); });

// ---- firmware-service records ----

struct FwCase {
    const char* name;
    Bytes datagram;
    std::string line;  // the whole line, or its beginning when `prefixOnly`
    bool prefixOnly;
};
void PrintTo(const FwCase& c, std::ostream* os) { *os << c.name; }

class FwServiceLine : public Discovery, public testing::WithParamInterface<FwCase> {};

TEST_P(FwServiceLine, DecodedAndShown) {
    const FwCase& c = GetParam();
    OpenLink();
    TestUnit u{"127.0.0.38"};
    // Twice, after different leftovers in the receive buffer: a datagram
    // shorter than the record must not show any of them.
    std::vector<std::string> lines;
    for (uint8_t fill : {uint8_t(0x51), uint8_t(0xA7)}) {
        log.Clear();
        u.Send(Filler(fill));
        SendAndMark(u, c.datagram, 0x3800);
        std::string text = log.Text();
        const std::string marker = MarkerLine(0x3800);
        ASSERT_GE(text.size(), marker.size());
        EXPECT_EQ(text.substr(text.size() - marker.size()), marker);
        lines.push_back(text.substr(0, text.size() - marker.size()));
    }
    // Equal lines after two different fillers prove that nothing shown comes from the leftovers.
    // This holds for the cut datagrams too, whose missing fields have no fixed expected value.
    EXPECT_EQ(lines[0], lines[1]);
    if (c.prefixOnly) {
        EXPECT_EQ(lines[0].substr(0, c.line.size()), c.line);
        EXPECT_EQ(lines[0].substr(lines[0].size() - 2), "]\n");
    } else {
        EXPECT_EQ(lines[0], c.line);
    }
}

// Values chosen to show the formatting: command 0x80 is signed and prints as -128, Param2 loses
// its leading zero, and the data is always 16 digits. The key has four different bytes, so
// decoding with them in the wrong order changes the result.
const Bytes kFwFull = FwService(0xA1B2C3D4, 0x80, 0x1122334455667788, 0x0123456789ABCDEF,
                                0xFEDCBA9876543210, 0x0807060504030201);
const std::string kFwFullLine = std::string(kFwLine) +
                                "Cmd=-128, Key=A1B2C3D4, Param1=1122334455667788, "
                                "Param2=123456789ABCDEF, Result1=FEDCBA9876543210, "
                                "data[0807060504030201]\n";

// The cut at 7 + 13 bytes keeps the key (4), the command (1) and Param1 (8); from Param2 on, only
// the label is certain. With key zero the XOR changes nothing, so the encoded bytes equal the
// plain ones.
INSTANTIATE_TEST_SUITE_P(
    Discovery, FwServiceLine,
    testing::Values(
        FwCase{"Record292Bytes", kFwFull, kFwFullLine, false},
        FwCase{"LongerDatagram", Cut(kFwFull, 1060), kFwFullLine, false},
        FwCase{"KeyZeroCommandMinusOne", FwService(0, 0xFF, 1, 2, 3, 0xFFEEDDCCBBAA9988),
               std::string(kFwLine) +
                   "Cmd=-1, Key=0, Param1=1, Param2=2, Result1=3, data[FFEEDDCCBBAA9988]\n",
               false},
        FwCase{"EndsAfterParam1",
               Cut(FwService(0x10203040, 5, 0xAABBCCDDEEFF0011, 9, 9, 9), 7 + 13),
               std::string(kFwLine) + "Cmd=5, Key=10203040, Param1=AABBCCDDEEFF0011, Param2=",
               true},
        FwCase{"HeaderOnly", Cut(kFwFull, 7), std::string(kFwLine) + "Cmd=", true}),
    [](const testing::TestParamInfo<FwCase>& i) { return std::string(i.param.name); });

// ---- receive errors ----

struct ErrorCase {
    const char* name;
    Bytes datagram;
    const char* line;
};
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class ReceiveError : public Discovery, public testing::WithParamInterface<ErrorCase> {};

TEST_P(ReceiveError, ReportedAndTheThreadGoesOn) {
    const ErrorCase& c = GetParam();
    OpenLink();
    TestUnit u{"127.0.0.39"};
    // The marker is part of the check: its line can appear only if the thread went on receiving
    // after the error.
    SendAndMark(u, c.datagram, 0x3900);
    EXPECT_EQ(log.Text(), c.line + MarkerLine(0x3900));
}

// An empty datagram makes the receive call return 0, which is reported as a closed connection.
// 10040 is the Winsock code for a message larger than the buffer; 1601 bytes is one more than the
// 1600 of Filler, which still fit.
INSTANTIATE_TEST_SUITE_P(
    Discovery, ReceiveError,
    testing::Values(ErrorCase{"Empty", {}, "\nConnection was closed.\n"},
                    ErrorCase{"OneByteTooLong", Bytes(1601, 2), "recv() failed: error 10040\n"},
                    ErrorCase{"FarTooLong", Bytes(9000, 2), "recv() failed: error 10040\n"}),
    [](const testing::TestParamInfo<ErrorCase>& i) { return std::string(i.param.name); });

TEST_F(Discovery, CloseEndsTheReceiveThreadWithoutALine) {
    OpenLink();
    Close();
    // Comparing the whole text shows that the receive thread does not report its own end as a
    // receive error.
    EXPECT_EQ(log.Text(), "Closing... Closing completed\n");
    EXPECT_FALSE(S().Look().receiverThread);
}

// ---- throughput ----

class Throughput : public Discovery {
protected:
    struct Item {
        Bytes datagram;
        bool otherPort = false;
    };
    // Sends the items in small batches and waits after each batch until
    // the receive thread has logged every firmware-service record in it, so
    // the socket's buffer never overflows and nothing is lost on the way.
    // A throughput line may appear only after the last item.
    void Feed(const std::vector<Item>& items, bool lineAfterLast) {
        constexpr size_t kBatch = 40;
        for (size_t from = 0; from < items.size(); from += kBatch) {
            const size_t to = std::min(items.size(), from + kBatch);
            // Counts the items that must produce a firmware-service line: right port, first byte
            // 2, type 9. Waiting for dropped items would never end, as they log nothing. The log
            // must hold no such lines when Feed is called, or the first wait ends too early.
            size_t logged = 0;
            for (size_t i = from; i < to; ++i) {
                const Item& it = items[i];
                if (it.otherPort) {
                    unit.SendFromOtherPort(it.datagram, 52294);
                } else {
                    unit.Send(it.datagram);
                }
                logged += (!it.otherPort && it.datagram.size() > 4 && it.datagram[0] == 2 &&
                           it.datagram[4] == 9)
                              ? 1
                              : 0;
            }
            ASSERT_TRUE(Eventually([&] { return log.Count(kFwLine) >= logged; }, 10000))
                << "lost datagrams near item " << from;
            // After the last batch of a full interval the log is kept, because the throughput line
            // may already be in it and the caller reads it. In other cases the log is emptied, so
            // that the next batch counts from zero.
            if (!(lineAfterLast && to == items.size())) {
                ASSERT_EQ(log.Count(kRateEnd), 0u) << "line before the 10000th, near " << from;
                log.Clear();
            }
        }
    }
    // n counted firmware-service datagrams of `length` bytes.
    static std::vector<Item> Records(size_t n, size_t length) {
        return std::vector<Item>(n, Item{FwService(0x40, 1, 2, 3, 4, 5, length)});
    }

    FakeClock clock;  // before Open: the thread's first interval starts on it
    TestUnit unit{"127.0.0.40"};
};

TEST_F(Throughput, LineAfterEvery10000CountedDatagrams) {
    OpenLink();

    // First interval: 10000 counted datagrams of 1060 bytes in 2000 ms,
    // dropped ones among them; failed receives and an empty datagram are
    // not counted.
    std::vector<Item> first = Records(9999, 1060);
    // These five replace records instead of being added, so the total stays 9999. The line can
    // come after the next datagram only if dropped ones, also those from the wrong port, are
    // counted.
    first[10] = Item{Cut(WithByte(Announcement("a", "b", "c", "d"), 0, 1), 1060)};
    first[11] = Item{Cut(DiscoveryRequest(), 1060)};
    first[12] = Item{Cut(WithByte(Announcement("a", "b", "c", "d"), 4, 7), 1060)};
    first[13] = Item{Cut(Announcement("a", "b", "c", "d"), 1060), true};
    first[14] = Item{Cut(FwService(0x40, 1, 2, 3, 4, 5), 1060), true};
    // An ASSERT inside Feed leaves only Feed; this wrapper makes the test stop as well.
    ASSERT_NO_FATAL_FAILURE(Feed(first, false));
    unit.Send(Bytes(1700, 2));
    ASSERT_TRUE(log.WaitFor("recv() failed: error 10040\n")) << log.Text();
    unit.Send({});
    ASSERT_TRUE(log.WaitFor("\nConnection was closed.\n")) << log.Text();
    EXPECT_EQ(log.Count(kRateEnd), 0u);
    // The clock moves before the 10000th datagram is sent, because that one ends the interval.
    // 10000 * 1060 bytes in 2000 ms gives 5300; the 1700-byte datagram would change the sum if it
    // were counted.
    clock.Advance(2000);
    log.Clear();
    ASSERT_NO_FATAL_FAILURE(Feed(Records(1, 1060), true));
    ASSERT_TRUE(log.WaitFor(kRateEnd)) << log.Text();
    EXPECT_EQ(log.Text(), std::string(kFwLine) +
                              "Cmd=1, Key=40, Param1=2, Param2=3, Result1=4, "
                              "data[0000000000000005]\n 5300 Bytes/Ms;  ");

    // The next interval covers only the next 10000: 800 bytes each in 4000 ms.
    log.Clear();
    ASSERT_NO_FATAL_FAILURE(Feed(Records(9999, 800), false));
    clock.Advance(4000);
    ASSERT_NO_FATAL_FAILURE(Feed(Records(1, 800), true));
    ASSERT_TRUE(log.WaitFor(kRateEnd)) << log.Text();
    // 10000 * 800 bytes / 4000 ms = 2000. If bytes or time of the first interval were carried
    // over, the number would differ.
    EXPECT_EQ(log.Count(" 2000 Bytes/Ms;  "), 1u) << log.Text();

    // An interval within one tick of the clock still prints a line, and
    // the thread goes on.
    log.Clear();
    // The fake clock is not advanced here, so the measured time may be zero. The rate itself is
    // left open; only a line with a number and a thread that keeps running are required.
    ASSERT_NO_FATAL_FAILURE(Feed(Records(9999, 64), false));
    ASSERT_NO_FATAL_FAILURE(Feed(Records(1, 64), true));
    ASSERT_TRUE(log.WaitFor(kRateEnd)) << log.Text();
    const std::string text = log.Text();
    const size_t end = text.rfind(kRateEnd);
    // The rate stands between the end of the last record line and kRateEnd. Adding 3 skips the
    // bracket, the line break and the space.
    const size_t start = text.rfind("]\n ", end);
    ASSERT_NE(start, std::string::npos) << text;
    const std::string rate = text.substr(start + 3, end - start - 3);
    EXPECT_FALSE(rate.empty());
    EXPECT_EQ(rate.find_first_not_of("-0123456789"), std::string::npos) << rate;
    log.Clear();
    unit.Send(Marker(0x4000));
    EXPECT_TRUE(log.WaitFor(MarkerLine(0x4000))) << log.Text();
}

// ---- which unit drives the operation ----

TEST_F(Discovery, OnlyTheConnectedUnitDrivesTheOperation) {
    OpenLink();
    TestUnit connected{"127.0.0.30"};
    TestUnit other{"127.0.0.34"};
    Announce(connected, Announcement("mine", "", "", ""));
    Connect(connected);
    RemoveAllBlocks();
    // The expected LBA is set to 500 to agree with the AccessData call and the data packets below,
    // so that those packets are refused for their sender alone and not for their position.
    S().WithCore([](zavcore::CLinkCore& c) {
        c.Context().timers.Clear(zavcore::Timer::StatusPoll);
        return c.Context().expectedLba = 500;
    });
    ASSERT_EQ(AccessData(1, 0, 500, 4, 0, 0, 512, nullptr), 0u);
    ASSERT_TRUE(connected.WaitForCount(kCmdAccess, 1));
    // The request's raw bytes serve as a fingerprint of the operation's progress: they must stay
    // equal after the wrong unit's datagrams and change after the right one's.
    auto current = [] {
        const StrmDrvPkt cur = S().WithCore([](zavcore::CLinkCore& c) { return c.CurrentRequest(); });
        const auto* p = reinterpret_cast<const uint8_t*>(&cur);
        return Bytes(p, p + sizeof cur);
    };
    auto summary = [] {
        return S().WithCore([](zavcore::CLinkCore& c) { return c.SummaryMap(); });
    };
    const Bytes before = current();
    const SummaryMapEntry* const summaryBefore = summary();

    // Everything a unit could say to the operation, from the wrong unit.
    log.Clear();
    for (const Bytes& d : {DataPacket(500, 1), DataPacket(500, 2), Reply(kCmdAccess, 0),
                           Reply(1, 0, 1), Reply(1, 0, 7), SummaryMap({{5, 1}}),
                           Reply(kCmdCancel, 0), Reply(9)})
        other.Send(d);
    Mark(other, 0x3401);
    EXPECT_EQ(log.Text(), MarkerLine(0x3401));
    EXPECT_EQ(GetStatus(), ZAV_STATUS_ACTIVE);
    EXPECT_EQ(current(), before);
    EXPECT_EQ(GetNumberOfBlocks(), 0);
    EXPECT_EQ(GetFirstBlock(), nullptr);
    EXPECT_EQ(summary(), summaryBefore);

    // The same data packet from the connected unit is taken.
    connected.Send(DataPacket(500, 1));
    // Without this counter-check the test would also pass if the packets were useless to the
    // operation for some other reason than the unit that sent them.
    EXPECT_TRUE(Eventually([&] { return current() != before; })) << log.Text();
    ASSERT_EQ(CancelCurrentOperation(), 0u);
    ASSERT_TRUE(connected.WaitForCount(kCmdCancel, 1));
    EXPECT_EQ(connected.ReceivedStrm(kCmdAccess).size(), 1u) << "no repeat for the other unit";
}

// ---- table reads racing the receive thread ----

Bytes Version(int unit, int version) {
    // All four texts and the fill byte depend on unit and version, so a record pieced together
    // from two versions differs from both. Unit 2, version 3 gives "c2", "v3", "s2-3", "cccc" and
    // fill byte 62 + 21 + 1 = 84.
    return Announcement("c" + std::to_string(unit), "v" + std::to_string(version),
                        "s" + std::to_string(unit) + "-" + std::to_string(version),
                        std::string(size_t(version % 50 + 1), char('a' + unit)),
                        uint8_t(unit * 31 + version * 7 + 1));
}

// Whether a record copied out of the table is exactly one version sent.
bool IsAVersion(const ZavInfo& info, int units, int versions) {
    int unit = -1, version = -1;
    // The fields may fill their 17 and 33 bytes without a terminator; the zeroed buffers are one
    // byte longer, so sscanf always finds an end. The numbers only say which version to rebuild,
    // and the comparison of the full record decides.
    char t1[18] = {}, t2[34] = {};
    std::memcpy(t1, info.szZavText1, 17);
    std::memcpy(t2, info.szZavText2, 33);
    if (std::sscanf(t1, "c%d", &unit) != 1 || std::sscanf(t2, "v%d", &version) != 1) return false;
    if (unit < 0 || unit >= units || version < 0 || version >= versions) return false;
    return std::memcmp(&info, RecordOf(Version(unit, version)).data(), sizeof info) == 0;
}

TEST_F(Discovery, HostReadsTheTableWhileUnitsAnnounce) {
    constexpr int kUnits = 20, kVersions = 40;
    OpenLink();
    std::vector<std::unique_ptr<TestUnit>> units;
    for (int k = 0; k < kUnits; ++k)
        units.push_back(std::make_unique<TestUnit>(("127.0.0." + std::to_string(30 + k)).c_str()));
    // Records that earlier tests left; units not yet listed are added while
    // the host reads, so the table also grows under the reads.
    std::vector<Bytes> earlier;
    // Taken before any unit announces and before the reader starts, so these copies can't be mixed
    // themselves.
    for (int64_t i = 0; i < GetNumberOfZAVs(); ++i) earlier.push_back(Info(i));

    std::atomic<bool> done{false};
    std::atomic<long> reads{0};
    std::mutex badMutex;
    std::vector<std::string> bad;
    // Each index below the count just read must give a record, since entries are not removed. An
    // older record is accepted only at its own index, which holds because indices don't move. A
    // record with parts of two versions matches neither test.
    std::thread host([&] {
        while (!done.load()) {
            const int64_t n = GetNumberOfZAVs();
            for (int64_t i = 0; i < n; ++i) {
                ZavInfo info;
                const bool got = GetZavInfo(uint32_t(i), &info) == 1;
                const auto* p = reinterpret_cast<const uint8_t*>(&info);
                const bool known = got && (IsAVersion(info, kUnits, kVersions) ||
                                           (size_t(i) < earlier.size() &&
                                            Bytes(p, p + sizeof info) == earlier[size_t(i)]));
                if (!known) {
                    std::lock_guard<std::mutex> g(badMutex);
                    bad.push_back("index " + std::to_string(i) + (got ? ": mixed record" : ": 0"));
                }
                reads.fetch_add(1);
            }
        }
    });
    for (int v = 0; v < kVersions; ++v) {
        const size_t seen = log.Count("\nCZavDataStrm: ZAV ");
        for (int k = 0; k < kUnits; ++k) units[size_t(k)]->Send(Version(k, v));
        // EXPECT rather than ASSERT: an early return would destroy the host thread while it is
        // still joinable, which ends the program. Waiting for all 20 lines per round also keeps
        // the socket's buffer from overflowing.
        EXPECT_TRUE(Eventually([&] { return log.Count("\nCZavDataStrm: ZAV ") >= seen + kUnits; }))
            << "round " << v;
        log.Clear();
    }
    done.store(true);
    host.join();
    // The last round's line can be logged just before its record is stored, so the final state is
    // polled.
    EXPECT_TRUE(Eventually([&] {
        for (int k = 0; k < kUnits; ++k)
            if (Info(IndexOf(units[size_t(k)]->Address())) != RecordOf(Version(k, kVersions - 1)))
                return false;
        return true;
    }));
    // Makes sure that the reader really ran; with no reads at all the next check would pass
    // without proving anything.
    EXPECT_GT(reads.load(), 0);
    // The message is evaluated only when the check fails, so front() is not called on an empty
    // list. The mutex is not needed here because the host thread has been joined.
    EXPECT_TRUE(bad.empty()) << bad.size() << " bad reads, first " << bad.front();
}

}  // namespace
