// Tests of zavsim: the generated disk, option parsing, the fault filter,
// one unit without sockets, and the units' replies over loopback
// unicast, with the simulator running in-process on a free port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "delay_line.h"
#include "disk.h"
#include "faults.h"
#include "options.h"
#include "sim.h"
#include "unit_disk.h"
#include "peer/wire.h"

namespace zavsim {
namespace {

using namespace peer;
using Bytes = std::vector<uint8_t>;

// What a careful receiver checks before it trusts a data packet.
bool SoundDataPacket(const uint8_t* d, size_t len) {
  // The length test comes first because the two byte tests and DecodeRecord read inside the first
  // kRecordEnd bytes; a shorter datagram is turned down before any of them is touched.
  if (len < kRecordEnd || d[0] != kProtocol || d[4] != type::kStrmDrv) return false;
  const Record p = DecodeRecord(d, kRecordEnd);
  // Records other than data make no claim about a payload, so the protocol byte, the type and the
  // length are enough for them.
  if (p.cmd != cmd::kData) return true;
  // A zero sector size has to be turned away here, since the next line divides by it; a count of
  // zero or less would become meaningless in the unsigned cast.
  if (p.sectorSize == 0 || p.count <= 0) return false;
  // Dividing the payload length, instead of multiplying count by sector size, keeps a huge count
  // from overflowing into a small product. With 1060 bytes and 512-byte sectors the limit is (1060
  // - 36) / 512 = 2, so a count of 2 passes and 3 fails. Surplus payload bytes are accepted.
  return static_cast<uint64_t>(p.count) <= (len - kRecordEnd) / p.sectorSize;
}

// Builds a well-formed data packet with a payload of exactly count * ss bytes. The payload depends
// on the byte position alone, so two packets of the same shape differ just in their record; tests
// that need to tell packets apart do it by lba. The total must fit in 16 bits, because the length
// is written as a uint16_t.
Bytes DataPacket(int64_t lba, int64_t count, uint16_t ss) {
  Bytes b(kRecordEnd + static_cast<size_t>(count * ss));
  Record p;
  p.cmd = cmd::kData;
  p.lba = lba;
  p.count = count;
  p.sectorSize = ss;
  WriteRecord(p, static_cast<uint16_t>(b.size()), b.data());
  for (size_t i = kRecordEnd; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 7);
  return b;
}

// --- disk -----------------------------------------------------------------------

TEST(Disk, PatternWordsFollowTheFormulaAtAnyAlignment) {
  const uint64_t seed = 0x7F000005;
  // Long enough for the words to be generated several at a time, with an
  // odd number of words left over.
  uint8_t whole[8 * 141];
  // Offset 1000 makes the first word number 1000 / 8 = 125, so the check also shows that the
  // formula counts words from the start of the disk and not from the start of the buffer.
  FillPattern(seed, 1000, whole, sizeof whole);  // 1000 is a multiple of 8
  for (size_t w = 0; w < sizeof whole / 8; ++w)
    ASSERT_EQ(Get64(whole + 8 * w), SplitMix64((1000 / 8 + w) ^ seed)) << "word " << w;
  // Sixteen starts cover each position within an 8-byte word twice, once in an even word and once
  // in an odd one, which matters when words are generated in groups.
  for (size_t start = 0; start < 16; ++start) {
    // The lengths pick different endings: inside the first word, just past it, exactly at byte 64
    // whatever the start, a few bytes into a word after a long run, and at the very end of the
    // reference buffer.
    for (size_t len : {size_t{1}, size_t{7}, size_t{13}, size_t{64} - start, size_t{1024} + 3,
                       sizeof whole - start}) {
      // With the present lengths the furthest end is 15 + 1027 = 1042, inside the 1128 bytes of
      // the reference; the guard keeps memcmp in bounds if a longer length is added to the list.
      if (start + len > sizeof whole) continue;
      uint8_t part[sizeof whole];
      FillPattern(seed, 1000 + start, part, len);
      EXPECT_EQ(0, std::memcmp(part, whole + start, len)) << start << "+" << len;
    }
  }
  // The published first output of splitmix64 seeded with 0.
  EXPECT_EQ(SplitMix64(0), 0xE220A8397B1DCDAFull);
}

// Writes over generated contents must replace exactly the bytes given and leave the pattern around
// them. The disk is compared with its own earlier contents, so this test does not depend on the
// pattern formula.
TEST(Disk, GeneratedDiskKeepsWritesAcrossBlockBoundaries) {
  Disk d = Disk::Generated(8192, 42);
  Bytes before(8192), after(8192), data(700, 0x5A);
  ASSERT_TRUE(d.Read(0, before.data(), before.size()));
  // 700 bytes at 400 cover 400 to 1099, which crosses offsets 512 and 1024 and both starts and
  // ends in the middle of a 512-byte sector.
  ASSERT_EQ(d.Write(400, data.data(), data.size()), Disk::WriteResult::Ok);
  // A single byte in an otherwise untouched area checks that its neighbours still read as
  // generated and not as zeros.
  ASSERT_EQ(d.Write(5000, data.data(), 1), Disk::WriteResult::Ok);
  ASSERT_TRUE(d.Read(0, after.data(), after.size()));
  for (size_t i = 0; i < after.size(); ++i) {
    const bool written = (i >= 400 && i < 1100) || i == 5000;
    EXPECT_EQ(after[i], written ? 0x5A : before[i]) << i;
  }
  Bytes mid(30);
  // Bytes 1090 to 1119 straddle the end of the first write at 1100, so one read has to join 10
  // written bytes with 20 generated ones.
  ASSERT_TRUE(d.Read(1090, mid.data(), mid.size()));
  EXPECT_EQ(0, std::memcmp(mid.data(), after.data() + 1090, mid.size()));
}

// An image file backs the disk directly: reads return the file's bytes, and a write must be found
// in the file once the disk is gone.
TEST(Disk, ImageIsReadAndWrittenInPlace) {
  // mkstemp replaces the X characters in place, so this has to be a writable array and not a
  // pointer to a literal.
  char path[] = "/tmp/zavsim_test_img_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // 3000 is deliberately no multiple of 512 (5 * 512 = 2560, 6 * 512 = 3072), so the size reported
  // must be the file's own and not a rounded one.
  Bytes content(3000);
  // 31 is odd, so the values run through 256 different bytes before repeating and a read from a
  // slightly wrong offset cannot match.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 31 + 1);
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::close(fd);
  {
    // The inner scope ends the disk's life before the file is opened again below, so the check
    // sees what the disk left behind in the file.
    Disk d;
    std::string err;
    ASSERT_TRUE(d.OpenImage(path, err)) << err;
    EXPECT_EQ(d.size(), content.size());
    Bytes got(100);
    // The last 100 bytes, ending exactly at the size of the file: the furthest read that must
    // still succeed.
    ASSERT_TRUE(d.Read(2900, got.data(), got.size()));
    EXPECT_EQ(0, std::memcmp(got.data(), content.data() + 2900, got.size()));
    const uint8_t w[3] = {9, 8, 7};
    ASSERT_EQ(d.Write(1, w, 3), Disk::WriteResult::Ok);
    EXPECT_TRUE(d.Flush());
  }
  FILE* f = std::fopen(path, "rb");
  ASSERT_NE(f, nullptr);
  uint8_t head[5];
  ASSERT_EQ(std::fread(head, 1, 5, f), 5u);
  std::fclose(f);
  std::remove(path);
  // The write covered bytes 1 to 3, so the bytes on both sides, 0 and 4, must still hold the
  // original content.
  const uint8_t expectHead[5] = {content[0], 9, 8, 7, content[4]};
  EXPECT_EQ(0, std::memcmp(head, expectHead, 5));
}

// --- options --------------------------------------------------------------------

struct GoodCase {
  std::vector<std::string> args;
  // Runs after the arguments have been parsed successfully. An ASSERT inside it returns from this
  // function alone, so the loop goes on to the next case.
  std::function<void(const Options&)> check;
};

// Each case parses its arguments into fresh Options and then inspects the result, so defaults can
// be checked beside given values and nothing carries over from one case to the next.
TEST(Options, AcceptsEveryFlag) {
  const std::vector<GoodCase> cases = {
      {{}, [](const Options& o) {
         // Without any --unit there is still one unit, and options that belong to a unit apply to
         // it.
         ASSERT_EQ(o.units.size(), 1u);
         EXPECT_EQ(o.units[0].addr, 0x7F000005u);
         EXPECT_EQ(o.units[0].size, kDefaultDiskSize);
         EXPECT_EQ(o.rate, kDefaultRate);
         EXPECT_EQ(o.badError, kErrBadSectorDefault);
       }},
      {{"--size", "2M", "--bad", "7:3", "--text1", "T"}, [](const Options& o) {
         ASSERT_EQ(o.units.size(), 1u);
         // Sizes use binary suffixes, 2M being 2 * 1048576 bytes, unlike the decimal suffixes of
         // --bandwidth further down.
         EXPECT_EQ(o.units[0].size, 2u << 20);
         ASSERT_EQ(o.units[0].bad.size(), 1u);
         EXPECT_EQ(o.units[0].bad[0].first, 7);
         // A single sector number makes a range whose first and last are the same: "7:3" covers 7
         // to 7 with status 3.
         EXPECT_EQ(o.units[0].bad[0].last, 7);
         EXPECT_EQ(*o.units[0].text1, "T");
       }},
      {{"--unit", "127.0.0.9", "--size=4K", "--bad", "10-12:0x40", "--unit", "127.1.2.3",
        "--image", "/x", "--summary", "5:1,-2:255", "--summary", "9:0"},
       [](const Options& o) {
         // An option belonging to a unit applies to the latest --unit before it, so the size and
         // bad range go to the first unit and the image and summary to the second.
         ASSERT_EQ(o.units.size(), 2u);
         EXPECT_EQ(o.units[0].addr, 0x7F000009u);
         EXPECT_EQ(o.units[0].size, 4096u);
         EXPECT_EQ(o.units[0].bad[0].last, 12);
         EXPECT_EQ(o.units[0].bad[0].status, 0x40);
         EXPECT_EQ(o.units[1].image, "/x");
         // Repeated --summary options add to one list: two entries from the first and one from the
         // second, in the order given.
         ASSERT_EQ(o.units[1].summary.size(), 3u);
         EXPECT_EQ(o.units[1].summary[1].value, -2);
         EXPECT_EQ(o.units[1].summary[2].code, 0);
       }},
      {{"--seed", "9", "--loss", "0.25", "--reorder", "1", "--duplicate", "0", "--truncate",
        "0.5", "--corrupt", "0.125", "--drop-received", "0.75", "--silence", "100:2000",
        "--vanish", "50:300", "--response-delay", "40", "--rate", "0", "--check-write", "/c", "--bad-error", "0x0201",
        "--log", "--ready-file", "/r", "--port", "4000"},
       [](const Options& o) {
         EXPECT_EQ(o.seed, 9u);
         // The probabilities here are sums of powers of two and so exact as doubles, which is why
         // they can be compared with EXPECT_EQ.
         EXPECT_EQ(o.faults.loss, 0.25);
         EXPECT_EQ(o.faults.reorder, 1.0);
         EXPECT_EQ(o.faults.truncate, 0.5);
         EXPECT_EQ(o.faults.corrupt, 0.125);
         EXPECT_EQ(o.faults.dropReceived, 0.75);
         EXPECT_TRUE(o.faults.silence);
         EXPECT_EQ(o.faults.silenceStartMs, 100u);
         EXPECT_EQ(o.faults.silenceLenMs, 2000u);
         EXPECT_EQ(o.faults.vanishAfterPackets, 50u);
         EXPECT_EQ(o.faults.vanishLenMs, 300u);
         EXPECT_EQ(o.faults.responseDelayMs, 40u);
         EXPECT_EQ(o.rate, 0u);
         EXPECT_EQ(o.faults.checkWrite, "/c");
         EXPECT_EQ(o.badError, 0x0201);
         EXPECT_TRUE(o.log);
         EXPECT_EQ(o.readyFile, "/r");
         EXPECT_EQ(o.port, 4000);
       }},
      {{"--fwservice", "0xDEADBEEF:-3:1:2:3", "--fwservice", "1:200:0:0:0:0x55"},
       [](const Options& o) {
         ASSERT_EQ(o.units[0].fwservice.size(), 2u);
         EXPECT_EQ(o.units[0].fwservice[0].key, 0xDEADBEEFu);
         EXPECT_EQ(o.units[0].fwservice[0].cmd, -3);
         EXPECT_EQ(o.units[0].fwservice[0].result1, 3u);
         // 200 does not fit a signed byte, where it would read as -56. Comparing it as uint8_t
         // checks the bits that are stored; the case before shows that a negative command such as
         // -3 is accepted too.
         EXPECT_EQ(static_cast<uint8_t>(o.units[0].fwservice[1].cmd), 200);
         // The sixth field of --fwservice is optional. The first entry above leaves it out, and
         // this one sets it.
         EXPECT_EQ(o.units[0].fwservice[1].data, 0x55u);
       }},
      // An inline value, an empty one too; a value that looks like an option.
      {{"--text1=", "--seed=0x10", "--text2", "--log"}, [](const Options& o) {
         EXPECT_EQ(*o.units[0].text1, "");
         // An option that needs a value takes the next argument as it stands, even when it begins
         // with dashes; the check of o.log shows that the same argument is not read a second time
         // as a flag.
         EXPECT_EQ(*o.units[0].text2, "--log");
         EXPECT_EQ(o.seed, 16u);
         EXPECT_FALSE(o.log);
       }},
      {{"--write-image", "/w", "--size", "1K", "--pattern-seed", "77"}, [](const Options& o) {
         EXPECT_EQ(o.writeImage, "/w");
         EXPECT_EQ(o.units[0].PatternSeed(), 77u);
       }},
      {{}, [](const Options& o) {
         EXPECT_FALSE(o.network.Delayed());
         EXPECT_EQ(o.network.bandwidth, 0u);
       }},
      {{"--delay", "20", "--bandwidth", "100Mbit"}, [](const Options& o) {
         // Delays are given in milliseconds and kept in nanoseconds: 20 becomes 20,000,000.
         EXPECT_EQ(o.network.delayNs, 20'000'000);
         EXPECT_EQ(o.network.jitterNs, 0);
         // Bandwidth is kept in bytes a second and its suffixes are decimal: 100Mbit is
         // 100,000,000 bits, divided by 8 gives 12,500,000.
         EXPECT_EQ(o.network.bandwidth, 12'500'000u);
       }},
      {{"--delay=60:20", "--bandwidth=2.5MB"}, [](const Options& o) {
         EXPECT_EQ(o.network.delayNs, 60'000'000);
         EXPECT_EQ(o.network.jitterNs, 20'000'000);
         EXPECT_EQ(o.network.bandwidth, 2'500'000u);
       }},
      {{"--delay", "0.1:0.1", "--bandwidth", "800000"}, [](const Options& o) {
         EXPECT_TRUE(o.network.Delayed());
         EXPECT_EQ(o.network.delayNs, 100'000);
         // Jitter may be as large as the delay itself but not larger, since a datagram could then
         // be due before it was sent; "5:6" is among the refused arguments below.
         EXPECT_EQ(o.network.jitterNs, 100'000);
         EXPECT_EQ(o.network.bandwidth, 800'000u);
       }},
      {{"--delay", "0", "--bandwidth", "8kbit"}, [](const Options& o) {
         EXPECT_FALSE(o.network.Delayed());
         // 8000 bits are 1000 bytes, the smallest rate accepted apart from 0. The next lower value
         // tried, 7kbit, is 875 bytes a second and is refused below.
         EXPECT_EQ(o.network.bandwidth, 1000u);
       }},
      {{"--bandwidth", "1G"}, [](const Options& o) { EXPECT_EQ(o.network.bandwidth, 1'000'000'000u); }},
      {{"--bandwidth", "0"}, [](const Options& o) { EXPECT_EQ(o.network.bandwidth, 0u); }},
      {{"--delay", "10000"}, [](const Options& o) { EXPECT_EQ(o.network.delayNs, 10'000'000'000); }},
  };
  for (const auto& c : cases) {
    Options o;
    std::string err;
    ASSERT_TRUE(ParseOptions(c.args, o, err)) << err;
    c.check(o);
  }
}

// Each case must fail to parse and must say why. The second half of a pair is a fragment that the
// message has to contain: the option's name where that is enough, or more of the wording where the
// reason itself matters.
TEST(Options, RejectsBadArgumentsWithAMessage) {
  // Many values sit just past a limit: 17 characters where 16 fit, 256 for a one-byte code,
  // 0x10000 for a 16-bit error, 10001 where 10000 ms is accepted above. Changing a limit in the
  // parser means changing its pair here.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--unit", "10.0.0.1"}, "outside 127.0.0.0/8"},
      {{"--unit", "127.0.0.300"}, "not a dotted IPv4 address"},
      {{"--unit", "127.255.255.255"}, "broadcast"},
      {{"--unit", "127.0.0.5", "--unit", "127.0.0.5"}, "given twice"},
      {{"--size", "1M", "--unit", "127.0.0.6"}, "before the first --unit"},
      {{"--image", "/x", "--size", "1M"}, "excludes"},
      {{"--size", "0"}, "--size"},
      {{"--size", "12Q"}, "--size"},
      {{"--loss", "1.01"}, "--loss"},
      {{"--corrupt", "-0.1"}, "--corrupt"},
      {{"--reorder", "nan"}, "--reorder"},
      {{"--drop-received", "2"}, "--drop-received"},
      {{"--bad", "3:0"}, "--bad"},
      {{"--bad", "9-3:1"}, "--bad"},
      {{"--bad", "x:1"}, "--bad"},
      {{"--summary", "0:1"}, "--summary"},
      {{"--summary", "1:256"}, "--summary"},
      {{"--text1", std::string(17, 'a')}, "at most 16"},
      {{"--source1", std::string(41, 'a')}, "at most 40"},
      {{"--fwservice", "1:2:3"}, "--fwservice"},
      {{"--fwservice", "1:300:0:0:0"}, "--fwservice"},
      {{"--silence", "5"}, "--silence"},
      {{"--vanish", "5:0"}, "--vanish"},
      {{"--rate"}, "missing value"},
      {{"--rate", "-1"}, "--rate"},
      {{"--bad-error", "0"}, "--bad-error"},
      {{"--bad-error", "0x10000"}, "--bad-error"},
      {{"--port", "70000"}, "--port"},
      {{"--log=yes"}, "takes no value"},
      {{"--log="}, "takes no value"},
      {{"--rate="}, "--rate: invalid value ''"},
      {{"--seed", "1", "stray"}, "unknown argument: stray"},
      {{"--bogus"}, "unknown argument"},
      {{"--write-image", "/w", "--image", "/x"}, "--write-image"},
      {{"--delay", "5:6"}, "JITTER at most MS"},
      {{"--delay", "-1"}, "--delay: invalid value '-1'"},
      {{"--delay", "10001"}, "--delay"},
      {{"--delay", "1:2:3"}, "--delay"},
      {{"--delay", "20ms"}, "--delay"},
      {{"--delay", ":5"}, "--delay"},
      {{"--delay", "nan"}, "--delay"},
      {{"--delay"}, "missing value"},
      {{"--bandwidth", "100Mb"}, "--bandwidth: invalid value '100Mb'"},
      {{"--bandwidth", "999"}, "--bandwidth"},  // below a kilobyte a second
      {{"--bandwidth", "7kbit"}, "--bandwidth"},
      {{"--bandwidth", "101Gbit"}, "--bandwidth"},
      {{"--bandwidth", "-5M"}, "--bandwidth"},
      {{"--bandwidth", "M"}, "--bandwidth"},
      {{"--bandwidth", "inf"}, "--bandwidth"},
  };
  for (const auto& [args, needle] : cases) {
    Options o;
    std::string err;
    // args[0] is printed on failure, so a case needs at least one argument.
    EXPECT_FALSE(ParseOptions(args, o, err)) << args[0];
    EXPECT_NE(err.find(needle), std::string::npos) << "'" << err << "' lacks '" << needle << "'";
  }
}

TEST(Options, TooManySummaryEntriesAreRefused) {
  std::string list;
  // Numbering starts at 1 because an entry of value 0 is refused for its own sake, as "0:1" shows
  // in the list above.
  for (size_t i = 1; i <= kMaxSummaryEntries; ++i) list += (i > 1 ? "," : "") + std::to_string(i) + ":1";
  Options o;
  std::string err;
  EXPECT_FALSE(ParseOptions({"--summary", list}, o, err));
  EXPECT_NE(err.find("at most"), std::string::npos) << err;
}

// --- faults ---------------------------------------------------------------------

TEST(Faults, CorruptionIsAlwaysRejectableAndSparesSectorData) {
  // The samples differ in the slack a wrong header could hide in: full and half packets of
  // 512-byte sectors, and byte-addressed packets, one long and one of 7 bytes.
  const std::vector<Bytes> samples = {DataPacket(10, 2, 512), DataPacket(11, 1, 512),
                                      DataPacket(5, 1000, 1), DataPacket(3, 7, 1)};
  // The fixed seed makes the sequence of corruptions repeatable, so a failure comes back on the
  // next run.
  Rng rng(123);
  int modes[3] = {0, 0, 0};
  for (int i = 0; i < 3000; ++i) {
    Bytes b = samples[static_cast<size_t>(i) % samples.size()];
    const Bytes orig = b;
    // Checked before corrupting, since a sample that was already unsound would make the rejection
    // below prove nothing.
    ASSERT_TRUE(SoundDataPacket(b.data(), b.size()));
    const CorruptMode m = Corrupt(rng, b.data(), b.size());
    // The mode's numeric value is the index, so the array needs one slot for each value of
    // CorruptMode; adding a mode means enlarging it.
    ++modes[static_cast<int>(m)];
    EXPECT_FALSE(SoundDataPacket(b.data(), b.size())) << CorruptModeName(m);
    // Sector data has to stay intact because a receiver could not detect a change there: the
    // record has nothing that vouches for the payload. Corruption is therefore confined to the
    // first kRecordEnd bytes.
    EXPECT_TRUE(std::equal(b.begin() + kRecordEnd, b.end(),
                           orig.begin() + kRecordEnd));
  }
  // Each mode must have come up at least once in the 3000 rounds, or the checks above would have
  // passed without trying it.
  for (int count : modes) EXPECT_GT(count, 0);
  // Anything that is not a data packet only gets its protocol byte changed.
  uint8_t status[kRecordEnd];
  Record p;
  p.cmd = cmd::kStatus;
  WriteRecord(p, kRecordEnd, status);
  EXPECT_EQ(Corrupt(rng, status, sizeof status), CorruptMode::Protocol);
  EXPECT_NE(status[0], kProtocol);
}

// Stands where the network would be: it keeps a copy of each delivered datagram in the order of
// delivery, so that whole runs can be compared with the input or with each other.
struct Collector : FaultFilter::Sink {
  std::vector<Bytes> out;
  int faults = 0;
  void Deliver(const uint8_t* buf, size_t len, FaultFilter::Meta) override {
    out.emplace_back(buf, buf + len);
  }
  void Fault(const char*, const uint8_t*, size_t) override { ++faults; }
};

// Makes n distinct packets with lba 0, 2, 4 and so on. As the payloads are identical, the lba
// serves as the sequence number by which the reorder case restores the original order.
std::vector<Bytes> Numbered(int n) {
  std::vector<Bytes> v;
  for (int i = 0; i < n; ++i) v.push_back(DataPacket(2 * i, 2, 512));
  return v;
}

// One fault at a time is switched on, mostly with certainty, so that the outcome for every
// datagram can be stated exactly; reordering runs at one half, because it needs datagrams that
// stay on time for others to be late against.
TEST(Faults, FilterAppliesEachFaultAsConfigured) {
  struct Case {
    const char* name;
    Faults f;
    std::function<void(const std::vector<Bytes>& in, const Collector& c)> check;
  };
  // Returns default Faults with just the given change applied, which keeps each case on a single
  // fault.
  auto with = [](auto set) {
    Faults f;
    set(f);
    return f;
  };
  const std::vector<Case> cases = {
      {"none", Faults{}, [](const auto& in, const Collector& c) { EXPECT_EQ(c.out, in); }},
      {"loss 1", with([](Faults& f) { f.loss = 1; }),
       [](const auto&, const Collector& c) { EXPECT_TRUE(c.out.empty()); }},
      {"duplicate 1", with([](Faults& f) { f.duplicate = 1; }),
       [](const auto& in, const Collector& c) {
         ASSERT_EQ(c.out.size(), 2 * in.size());
         for (size_t i = 0; i < in.size(); ++i) {
           // The copy follows its original directly: packet i comes out at positions 2i and 2i +
           // 1.
           EXPECT_EQ(c.out[2 * i], in[i]);
           EXPECT_EQ(c.out[2 * i + 1], in[i]);
         }
       }},
      {"truncate 1", with([](Faults& f) { f.truncate = 1; }),
       [](const auto& in, const Collector& c) {
         ASSERT_EQ(c.out.size(), in.size());
         for (size_t i = 0; i < in.size(); ++i) {
           EXPECT_LT(c.out[i].size(), in[i].size());
           // A truncated datagram is a proper prefix of the original: bytes are cut from the end
           // and the rest is left alone.
           EXPECT_TRUE(std::equal(c.out[i].begin(), c.out[i].end(), in[i].begin()));
         }
       }},
      {"corrupt 1", with([](Faults& f) { f.corrupt = 1; }),
       [](const auto& in, const Collector& c) {
         ASSERT_EQ(c.out.size(), in.size());
         for (const Bytes& b : c.out) EXPECT_FALSE(SoundDataPacket(b.data(), b.size()));
       }},
      {"reorder 0.5", with([](Faults& f) { f.reorder = 0.5; }),
       [](const auto& in, const Collector& c) {
         // Every datagram arrives once, and some arrive late.
         ASSERT_EQ(c.out.size(), in.size());
         EXPECT_NE(c.out, in);
         std::vector<Bytes> sorted = c.out;
         std::sort(sorted.begin(), sorted.end(), [](const Bytes& a, const Bytes& b) {
           // Get64 gives an unsigned value, which sorts correctly here because the lbas run from 0
           // to 398. They are all different, so the sorted order is unique.
           return Get64(a.data() + kOffLba) < Get64(b.data() + kOffLba);
         });
         EXPECT_EQ(sorted, in);
       }},
  };
  const std::vector<Bytes> in = Numbered(200);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultFilter filter(c.f, 5);
    Collector sink;
    // All datagrams are handed over at time 0, so a held one can be released by later traffic or
    // by the flush below but not by the passing of time.
    for (const Bytes& b : in) filter.Process(b.data(), b.size(), {}, 0, sink);
    // A datagram held back for reordering may still be waiting when the input ends. Moving the
    // clock to the longest holding time releases it; without this the reorder case could come up
    // short.
    filter.FlushExpired(FaultFilter::kHoldMaxNs, sink);
    // No expiry left means that the filter holds nothing any more, so the collector has the
    // complete output.
    EXPECT_FALSE(filter.NextExpiry().has_value());
    c.check(in, sink);
  }
}

// Repeatability is what makes a failing run under faults worth investigating, so all five random
// faults are mixed here and the complete outputs compared byte for byte.
TEST(Faults, SameSeedRepeatsTheSameRun) {
  Faults f;
  f.loss = 0.1;
  f.duplicate = 0.1;
  f.truncate = 0.1;
  f.corrupt = 0.1;
  f.reorder = 0.1;
  const std::vector<Bytes> in = Numbered(300);
  // Each run builds its own filter, because the generator's state moves on with every datagram;
  // reusing one would compare two different stretches of the sequence.
  auto run = [&](uint64_t seed) {
    FaultFilter filter(f, seed);
    Collector sink;
    for (const Bytes& b : in) filter.Process(b.data(), b.size(), {}, 0, sink);
    filter.FlushExpired(FaultFilter::kHoldMaxNs, sink);
    return sink.out;
  };
  EXPECT_EQ(run(17), run(17));
  EXPECT_NE(run(17), run(18));
}

TEST(Faults, ReceiveFilterDropsWithItsOwnSeededGenerator) {
  auto drops = [](double p, uint64_t seed) {
    ReceiveFilter f(p, seed);
    std::vector<bool> v(4000);
    for (size_t i = 0; i < v.size(); ++i) v[i] = f.Drop();
    return v;
  };
  const auto none = drops(0, 3), all = drops(1, 3), some = drops(0.25, 3);
  EXPECT_EQ(std::count(none.begin(), none.end(), true), 0);
  EXPECT_EQ(std::count(all.begin(), all.end(), false), 0);
  const auto n = std::count(some.begin(), some.end(), true);
  // 4000 draws at 0.25 give 1000 on average with a standard deviation of about 27, so 800 to 1200
  // is wide enough for any reasonable generator and still catches a wrong probability.
  EXPECT_GT(n, 800);
  EXPECT_LT(n, 1200);
  // Equal seeds must give the same pattern of drops, not merely the same number of them.
  EXPECT_EQ(some, drops(0.25, 3));
  EXPECT_NE(some, drops(0.25, 4));
}

// --- the delay line -------------------------------------------------------------

sockaddr_in Addr(uint16_t port) {
  // The address itself stays zero: the delay line tests follow a datagram by its port alone.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  return a;
}

// Pops every ready datagram: its first byte, its length, its address's port
// and its tag.
std::vector<std::tuple<uint8_t, size_t, uint16_t, int>> TakeReady(DelayLine& line) {
  std::vector<std::tuple<uint8_t, size_t, uint16_t, int>> out;
  while (line.HasReady()) {
    const DelayLine::Datagram d = line.Ready(0);
    // The fields are copied out before PopReady, which gives the slot up for reuse.
    out.emplace_back(d.bytes[0], d.len, ntohs(d.addr.sin_port), d.tag);
    line.PopReady();
  }
  return out;
}

TEST(DelayLine, DatagramsLeaveByDueTimeTiesInTheOrderPushed) {
  // The arguments are the largest datagram in bytes and the number of datagrams held, as the test
  // of the bounds below shows with 8 and 100.
  DelayLine line(16, 64);
  // Each payload has its own first byte and length, so a mix-up of bytes, length, address or tag
  // between two entries shows in the tuples.
  const uint8_t a[] = {1, 0, 0}, b[] = {2}, c[] = {3, 3}, d[] = {4, 4, 4, 4};
  ASSERT_TRUE(line.Push(300, a, sizeof a, Addr(11), 7));
  ASSERT_TRUE(line.Push(100, b, sizeof b, Addr(12), -1));
  ASSERT_TRUE(line.Push(300, c, sizeof c, Addr(13), 0));
  ASSERT_TRUE(line.Push(200, d, sizeof d, Addr(14), 2));
  EXPECT_EQ(line.NextDue(), std::optional<int64_t>(100));
  // One unit of time before the earliest datagram is due nothing may become ready.
  line.Promote(99);
  EXPECT_FALSE(line.HasReady());
  line.Promote(200);  // due at or before now
  ASSERT_EQ(line.ReadyCount(), 2u);
  // NextDue speaks of waiting datagrams only. The two due at 100 and 200 are ready but not yet
  // taken, and the answer is already 300.
  EXPECT_EQ(line.NextDue(), std::optional<int64_t>(300));
  using T = std::tuple<uint8_t, size_t, uint16_t, int>;
  EXPECT_EQ(TakeReady(line), (std::vector<T>{{2, 1, 12, -1}, {4, 4, 14, 2}}));
  line.Promote(1000);
  // Both were due at 300, and 1 was pushed before 3; the one pushed in between, due at 200, has
  // already left.
  EXPECT_EQ(TakeReady(line), (std::vector<T>{{1, 3, 11, 7}, {3, 2, 13, 0}}));
  EXPECT_TRUE(line.empty());
  EXPECT_FALSE(line.NextDue().has_value());
}

// The line holds what it was built for and no more; a datagram that left
// makes room for the next, and ones not yet ready stay put meanwhile.
TEST(DelayLine, IsBoundedAndReusesItsSlots) {
  DelayLine line(8, 100);
  const uint8_t big[9] = {};
  EXPECT_FALSE(line.Push(0, big, sizeof big, Addr(1)));  // longer than a slot
  // The second and third rounds run entirely on slots that earlier rounds have used, so a slot
  // that is not given back shows as a refused push.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    for (int i = 0; i < 100; ++i) {
      // A new variable in each pass: the pushes work only because the line copies the bytes, as
      // this one is gone long before its datagram is read.
      const uint8_t v = static_cast<uint8_t>(i);
      ASSERT_TRUE(line.Push(1000 * round + i, &v, 1, Addr(1)));
    }
    EXPECT_TRUE(line.Full());
    const uint8_t extra = 0xEE;
    // Refused although it would be due first, and it must leave nothing behind: below exactly one
    // 0xEE may come out, the one pushed after a slot was freed.
    EXPECT_FALSE(line.Push(0, &extra, 1, Addr(1)));
    // Makes the datagrams numbered 0 to 49 ready and leaves 50 to 99 waiting.
    line.Promote(1000 * round + 49);
    ASSERT_EQ(line.ReadyCount(), 50u);
    line.PopReady();
    EXPECT_TRUE(line.Push(1000 * round + 500, &extra, 1, Addr(1)));
    // Ready datagrams go on occupying their slots until popped: 49 ready, 50 waiting and the new
    // one make 100.
    EXPECT_TRUE(line.Full());
    line.Promote(1000 * round + 999);
    std::vector<uint8_t> order;
    while (line.HasReady()) {
      order.push_back(line.Ready(0).bytes[0]);
      line.PopReady();
    }
    ASSERT_EQ(order.size(), 100u);
    // Number 0 was popped before the drain, so position i holds i + 1. The extra one, due at 500
    // in the round, comes after number 99.
    for (int i = 0; i < 99; ++i) EXPECT_EQ(order[static_cast<size_t>(i)], i + 1);
    EXPECT_EQ(order.back(), 0xEE);
    EXPECT_TRUE(line.empty());
  }
}

// --- the units over loopback ------------------------------------------------------

uint16_t FreePort() {
  // Binding with port 0 lets the kernel choose an unused port, and getsockname reads back which
  // one it was. The socket is closed again so that the simulator can bind the same number.
  const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

// Runs the simulator on its own thread for the life of the object.
class Running {
 public:
  // Parsing and Setup run on the calling thread, so their errors are known when the constructor
  // returns; only Run goes to the new thread. ASSERT cannot be used in a constructor, hence the
  // EXPECTs and the ok_ flag, which every test must look at before it talks to the units.
  explicit Running(std::vector<std::string> args) {
    port_ = FreePort();
    args.push_back("--port");
    args.push_back(std::to_string(port_));
    Options o;
    std::string err;
    ok_ = ParseOptions(args, o, err);
    EXPECT_TRUE(ok_) << err;
    if (!ok_) return;
    sim_ = std::make_unique<Sim>(std::move(o));
    ok_ = sim_->Setup(err) == Sim::SetupResult::Ok;
    EXPECT_TRUE(ok_) << err;
    // The thread keeps a pointer to this object. That holds because the class can be neither
    // copied nor moved, and the destructor joins the thread before the members go.
    if (ok_) thread_ = std::thread([this] { sim_->Run(nullptr); });
  }
  ~Running() {
    // After a failed parse or setup there is no thread, and possibly no simulator either, so
    // neither may be touched.
    if (thread_.joinable()) {
      // The stop has to be asked for before the join, which would otherwise wait for a Run that
      // has no reason to return. Skipping the join would end the process, as std::thread does not
      // allow destruction while joinable.
      sim_->RequestStop();
      thread_.join();
    }
  }
  bool ok() const { return ok_; }
  uint16_t port() const { return port_; }

 private:
  uint16_t port_ = 0;
  bool ok_ = false;
  std::unique_ptr<Sim> sim_;
  std::thread thread_;
};

class Client {
 public:
  explicit Client(uint16_t port) : port_(port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // A stream can arrive faster than a test reads it. The larger buffer keeps the kernel from
    // discarding datagrams that the test would then count as lost by the simulator.
    const int big = 4 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    timeval tv{5, 0};  // a liveness guard, not a timing check
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Client() { ::close(fd_); }

  // The unit is named by its loopback address in host byte order; all units of a simulator share
  // one port and differ by address alone.
  void Send(uint32_t unit, const Bytes& b) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port_);
    to.sin_addr.s_addr = htonl(unit);
    ::sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // Next datagram, or empty after the guard time; from records the sender.
  Bytes Recv(uint32_t* from = nullptr) {
    // Larger than the biggest datagram the tests expect, a data packet of 36 + 1024 bytes;
    // recvfrom cuts off whatever exceeds the buffer.
    Bytes b(2048);
    sockaddr_in src{};
    socklen_t len = sizeof src;
    const ssize_t n = ::recvfrom(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&src), &len);
    // A timeout and a socket error both come back as an empty vector, which callers detect by
    // checking the size before decoding.
    if (n < 0) return {};
    EXPECT_EQ(ntohs(src.sin_port), port_);
    if (from) *from = ntohl(src.sin_addr.s_addr);
    b.resize(static_cast<size_t>(n));
    return b;
  }

 private:
  int fd_ = -1;
  uint16_t port_;
};

// Builds a request as a host would send it. The defaults suit requests that are a bare record,
// such as status and cancel; reads and writes fill in the range, and writes append their data.
Bytes Request(uint8_t cmd, uint8_t access = 0, int64_t lba = 0, int64_t count = 0,
              uint16_t ss = 0, uint16_t flags = 0, const Bytes& data = {}) {
  Bytes b(kRecordEnd + data.size());
  Record p;
  p.cmd = cmd;
  p.access = access;
  p.flags = flags;
  p.lba = lba;
  p.count = count;
  p.sectorSize = ss;
  // An arbitrary but recognisable value, so that tests can see the request's fields come back in
  // the response.
  p.param = 0x1234;
  WriteRecord(p, static_cast<uint16_t>(b.size()), b.data());
  std::copy(data.begin(), data.end(), b.begin() + kRecordEnd);
  return b;
}

// What one read brought back. The data is joined in order of arrival, so it can be compared with
// the disk only where the stream keeps its order.
struct ReadResult {
  std::vector<Record> packets;
  Bytes data;
  bool responded = false;
  Record response;
};

// Collects data packets until the access response.
ReadResult Collect(Client& c) {
  ReadResult r;
  for (;;) {
    const Bytes b = c.Recv();
    // Reached when the guard time runs out, or for a datagram too short to decode. responded stays
    // false then, which is how a caller learns that the response did not come.
    if (b.size() < kRecordEnd) return r;
    const Record p = DecodeRecord(b.data(), b.size());
    if (p.cmd == cmd::kData) {
      EXPECT_TRUE(SoundDataPacket(b.data(), b.size()));
      // SoundDataPacket tolerates surplus bytes; a unit must not send any, so the size has to
      // match exactly.
      EXPECT_EQ(b.size(), kRecordEnd + static_cast<size_t>(p.count * p.sectorSize));
      r.packets.push_back(p);
      r.data.insert(r.data.end(), b.begin() + kRecordEnd, b.end());
    } else if (p.cmd == cmd::kAccessData) {
      r.responded = true;
      r.response = p;
      return r;
    }
  }
}

// The contents expected of a generated disk. For a unit given neither an image nor a pattern seed,
// the seed is its address in host byte order, which is why tests pass kU1 or 0x7F000A09.
Bytes Pattern(uint64_t seed, uint64_t off, size_t len) {
  Bytes b(len);
  FillPattern(seed, off, b.data(), len);
  return b;
}

// --- one unit, driven without sockets or clock --------------------------------------

// The loop's side of a unit: what it sent, when, and what else it asked.
struct Recorder : peer::Unit::Output {
  struct Sent {
    Bytes bytes;
    peer::Unit::SendInfo info;
    int64_t at = 0;
    // Decoded on demand from the stored copy, so a check sees the bytes as sent and not the values
    // the unit meant to send.
    Record Rec() const { return DecodeRecord(bytes.data(), bytes.size()); }
  };
  struct Timer {
    int64_t at;
    peer::Unit::Timer timer;
    uint32_t arg;
  };
  std::vector<Sent> sent;
  std::vector<Timer> timers;
  int vanished = 0;
  std::vector<peer::Endpoint> streams;
  void Send(const uint8_t* buf, size_t len, peer::Micros at,
            const peer::Unit::SendInfo& info) override {
    sent.push_back({Bytes(buf, buf + len), info, at});
  }
  void Schedule(peer::Micros at, peer::Unit::Timer timer, uint32_t arg) override {
    // Timers are just noted here; nothing fires until a test calls RunDue with a time of its
    // choosing.
    timers.push_back({at, timer, arg});
  }
  void Vanished() override { ++vanished; }
  void StreamStarts(const peer::Endpoint& host) override { streams.push_back(host); }
  // Runs the timers due by `now`, in time order, as the loop does.
  void RunDue(peer::Unit& u, int64_t now) {
    for (;;) {
      // Searched afresh on every pass, because OnTimer may schedule more timers that are already
      // due. Of equal times min_element returns the first, so ties run in the order scheduled.
      auto next = std::min_element(timers.begin(), timers.end(),
                                   [](const Timer& a, const Timer& b) { return a.at < b.at; });
      if (next == timers.end() || next->at > now) return;
      // The entry is copied and erased before the call, since a Schedule from within OnTimer can
      // reallocate the vector and leave the iterator dangling.
      const Timer t = *next;
      timers.erase(next);
      u.OnTimer(t.timer, t.arg, now);
    }
  }
};

constexpr int64_t kMsUs = 1000;  // the unit keeps time in microseconds

// A zavsim unit as the command line makes it, with its recorder and disk.
struct Rig {
  Options opt;
  UnitConfig cfg;
  Recorder out;
  std::unique_ptr<UnitDisk> disk;
  // Declared after the recorder and the disk that it works with, and so destroyed before them.
  std::unique_ptr<peer::Unit> unit;
  const peer::Endpoint host{0x7F000001, 52301};
  explicit Rig(const Faults& faults, std::vector<BadRange> bad = {}) {
    opt.faults = faults;
    cfg.addr = 0x7F000A09;
    // 64 sectors of 512 bytes, 32768 in all; the reads below stay well inside.
    cfg.size = 64 * 512;
    cfg.bad = std::move(bad);
    // The address must already be set here, as the pattern seed falls back to it, and the bad
    // ranges must have been moved in, because the disk is given the configuration.
    disk = std::make_unique<UnitDisk>(Disk::Generated(cfg.size, cfg.PatternSeed()), cfg, faults,
                                      nullptr);
    unit = std::make_unique<peer::Unit>(UnitParamsFor(cfg, opt, cfg.size), *disk, out);
  }
  void Receive(const Bytes& d, int64_t now) {
    unit->Receive(d.data(), d.size(), host, now);
    // Work that the datagram scheduled for this very moment runs at once, so a test sees its
    // effects without another step.
    out.RunDue(*unit, now);
  }
  // Takes packets for as long as the unit offers them at this one time. The loop ends when the
  // read is finished and also when a silence or a vanish stops the stream. Timers run after every
  // packet, as they may decide whether there is a next one.
  void Pull(int64_t now) {
    while (unit->Streaming(now)) {
      unit->Produce(now);
      out.RunDue(*unit, now);
    }
  }
};

TEST(UnitAlone, ReadIsPulledPacketByPacketThenAnswered) {
  Rig r({}, {{3, 3, 0x10}});
  // Sectors 1 to 4 make two packets of two sectors each, starting at 1 and 3, with the bad sector
  // first in the second.
  r.Receive(Request(cmd::kAccessData, 1, 1, 4, 512), 5 * kMsUs);
  ASSERT_EQ(r.out.streams.size(), 1u);
  EXPECT_EQ(r.out.streams[0].port, 52301);
  EXPECT_TRUE(r.out.sent.empty()) << "nothing goes out before the loop pulls it";
  // A status request in the middle shows where the stream is.
  r.unit->Produce(6 * kMsUs);
  r.Receive(Request(cmd::kStatus), 7 * kMsUs);
  r.Pull(8 * kMsUs);
  const std::vector<Recorder::Sent>& sent = r.out.sent;
  // The order is data, status reply, data, response: the status request is answered between two
  // packets without disturbing the read.
  ASSERT_EQ(sent.size(), 4u);
  const Record first = sent[0].Rec(), st = sent[1].Rec(), second = sent[2].Rec();
  EXPECT_EQ(sent[0].at, 6 * kMsUs);
  EXPECT_TRUE(sent[0].info.data);
  EXPECT_EQ(first.cmd, cmd::kData);
  EXPECT_EQ(first.lba, 1);
  EXPECT_EQ(first.count, 2);
  EXPECT_EQ(Bytes(sent[0].bytes.begin() + kRecordEnd, sent[0].bytes.end()),
            Pattern(0x7F000A09, 512, 1024));
  EXPECT_EQ(st.cmd, cmd::kStatus);
  EXPECT_EQ(st.access, 2);
  // lba is the next sector to be sent and count is what is left: after sectors 1 and 2 that leaves
  // 3 and 4.
  EXPECT_EQ(st.lba, 3);
  EXPECT_EQ(st.count, 2);
  EXPECT_EQ(sent[1].at, 7 * kMsUs) << "answered at once";
  EXPECT_FALSE(sent[1].info.data);
  EXPECT_EQ(second.lba, 3);
  EXPECT_EQ(second.status0, 0x10) << "sector 3 is bad";
  // A packet carries one status for each of its two sectors. status1 belongs to sector 4, which is
  // good.
  EXPECT_EQ(second.status1, 0);
  const Record response = sent[3].Rec();
  EXPECT_EQ(response.cmd, cmd::kAccessData);
  // A bad sector does not stop the stream; the remaining data is sent and the error is reported in
  // the response at the end.
  EXPECT_EQ(response.error, kErrBadSectorDefault);
  EXPECT_EQ(response.param, 0x1234) << "the response echoes the request";
  EXPECT_EQ(sent[3].at, 8 * kMsUs);
}

// The unit's own faults are functions of the times it is given.
TEST(UnitAlone, FaultsFollowTheTimesItIsGiven) {
  // Eight sectors make four data packets, enough for the silence and the vanish below to strike in
  // the middle.
  const Bytes read = Request(cmd::kAccessData, 1, 0, 8, 512);
  const Bytes status = Request(cmd::kStatus);
  {  // the response waits for its delay
    Faults f;
    f.responseDelayMs = 30;
    Rig r(f);
    r.Receive(read, 0);
    // The last data packet goes out at 1 ms, so the response is due at 1 + 30 = 31 ms; up to then
    // there are just the four packets.
    r.Pull(kMsUs);
    ASSERT_EQ(r.out.sent.size(), 4u);
    // One microsecond early, to pin down the exact moment at which the response may leave.
    r.out.RunDue(*r.unit, 31 * kMsUs - 1);
    EXPECT_EQ(r.out.sent.size(), 4u);
    r.out.RunDue(*r.unit, 31 * kMsUs);
    ASSERT_EQ(r.out.sent.size(), 5u);
    EXPECT_EQ(r.out.sent[4].Rec().cmd, cmd::kAccessData);
  }
  {  // silent from 10 ms after the first data packet, for 20 ms
    Faults f;
    f.silence = true;
    f.silenceStartMs = 10;
    f.silenceLenMs = 20;
    Rig r(f);
    r.Receive(read, 0);
    r.unit->Produce(kMsUs);
    r.unit->Produce(5 * kMsUs);  // timed from the first packet, not the latest
    // The first packet left at 1 ms, so the silence lasts from 11 ms up to but not including 31
    // ms. The pairs of checks sit on both sides of its beginning and on its end.
    EXPECT_TRUE(r.unit->Streaming(11 * kMsUs - 1));
    EXPECT_FALSE(r.unit->Streaming(11 * kMsUs));
    EXPECT_EQ(r.unit->StalledUntil(11 * kMsUs), 31 * kMsUs);
    r.Receive(status, 20 * kMsUs);
    EXPECT_EQ(r.out.sent.size(), 2u) << "a silent unit answers nothing";
    EXPECT_TRUE(r.unit->Streaming(31 * kMsUs));
    r.Receive(status, 31 * kMsUs);
    // One reply more and not two: the status request that came during the silence is lost, not
    // saved up for later.
    EXPECT_EQ(r.out.sent.size(), 3u);
  }
  {  // gone after 2 data packets for 50 ms, hearing nothing meanwhile
    Faults f;
    f.vanish = true;
    f.vanishAfterPackets = 2;
    f.vanishLenMs = 50;
    Rig r(f);
    r.Receive(read, 0);
    // The generation is remembered so that a change can be seen: the loop compares it to tell
    // packets of an abandoned read from current ones.
    const uint32_t gen = r.unit->Gen();
    r.Pull(kMsUs);
    // Two of the four packets go out. The rest and the response are dropped for good, which the
    // later count of 3 confirms.
    EXPECT_EQ(r.out.sent.size(), 2u);
    EXPECT_EQ(r.out.vanished, 1);
    EXPECT_NE(r.unit->Gen(), gen) << "what the loop still holds of the read is stale";
    EXPECT_EQ(r.unit->StalledUntil(kMsUs), 51 * kMsUs);
    // Arrives while the unit is gone and gets no reply; the next one comes at 1 + 50 = 51 ms, the
    // first moment at which the unit is back.
    r.Receive(status, 2 * kMsUs);
    r.Receive(status, 51 * kMsUs);
    ASSERT_EQ(r.out.sent.size(), 3u);
    EXPECT_EQ(r.out.sent[2].at, 51 * kMsUs);
    EXPECT_EQ(r.out.sent[2].Rec().access, 1) << "back, and idle";
  }
}

constexpr uint32_t kU1 = 0x7F000A01;  // 127.0.10.1
constexpr uint32_t kU2 = 0x7F000A02;

TEST(Units, ReadsStreamInOrderAndReportTheirResult) {
  // 64K is 128 sectors, numbered 0 to 127. The bad ranges and the error code are chosen to differ
  // from each other, so that a status byte cannot be taken for the response's error.
  Running sim({"--unit", "127.0.10.1", "--size", "64K", "--bad", "40-41:0x40", "--bad",
               "100:7", "--bad-error", "0x0211"});
  ASSERT_TRUE(sim.ok());
  Client c(sim.port());
  const uint64_t seed = kU1;
  struct Case {
    int64_t lba, count;
    uint16_t ss;
    int64_t streamed;  // units that exist in the range
    uint16_t error;
  };
  // A range that runs past the end streams the part that exists and then reports it: 120 + 8 = 128
  // sectors, or 65000 + 536 = 65536 bytes. A count of 0 is no error even beyond the end, while a
  // negative number or an unsupported sector size is refused without any data.
  const std::vector<Case> cases = {
      {0, 11, 512, 11, 0},          // odd count: the last packet carries one sector
      {3, 1, 512, 1, 0},
      {7, 0, 512, 0, 0},            // nothing to read
      {120, 20, 512, 8, kErrPastEnd},  // 128 sectors on the disk
      {500, 0, 512, 0, 0},
      {500, 1, 512, 0, kErrPastEnd},
      {38, 6, 512, 6, 0x0211},      // touches the bad sectors 40 and 41
      {99, 1, 512, 1, 0},
      {100, 2500, 1, 2500, 0},      // bytes: packets of up to 1000
      {65000, 1000, 1, 536, kErrPastEnd},
      {51100, 300, 1, 300, 0x0211},  // byte 51200 starts sector 100
      {0, 4, 4096, 0, kErrBadRequest},
      {-1, 4, 512, 0, kErrBadRequest},
      {0, -4, 512, 0, kErrBadRequest},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.lba) + "+" + std::to_string(k.count) + "/" + std::to_string(k.ss));
    c.Send(kU1, Request(cmd::kAccessData, 1, k.lba, k.count, k.ss));
    const ReadResult r = Collect(c);
    ASSERT_TRUE(r.responded);
    EXPECT_EQ(r.response.error, k.error);
    EXPECT_EQ(r.response.param, 0x1234);  // the request's fields come back
    int64_t next = k.lba;
    // The largest packet is 1000 bytes when the read is addressed in bytes, and two sectors
    // otherwise.
    const int64_t per = k.ss == 1 ? 1000 : 2;
    for (const Record& p : r.packets) {
      EXPECT_EQ(p.lba, next);
      // Every packet is full except possibly the last. For 11 sectors from 0 the packets start at
      // 0, 2, 4 and so on, and at 10 the minimum of 2 and 11 - 10 gives 1.
      EXPECT_EQ(p.count, std::min(per, k.lba + k.streamed - next));
      EXPECT_EQ(p.sectorSize, k.ss);
      next += p.count;
    }
    // Holds for the refused reads as well: with nothing streamed no packet may have come, and next
    // is still the starting lba.
    EXPECT_EQ(next, k.lba + k.streamed);
    if (k.streamed > 0 && k.ss != 4096) {
      // The offset is in bytes, so sector reads and byte reads of the same area are held to the
      // same pattern.
      EXPECT_EQ(r.data, Pattern(seed, static_cast<uint64_t>(k.lba * k.ss),
                                static_cast<size_t>(k.streamed * k.ss)));
    }
  }
  // The per-sector status bytes of the bad range.
  c.Send(kU1, Request(cmd::kAccessData, 1, 39, 4, 512));
  const ReadResult r = Collect(c);
  // Sectors 39 to 42 arrive as 39 with 40 and 41 with 42, which puts the bad range 40 to 41 across
  // the packet boundary: second status of the first, first status of the second.
  ASSERT_EQ(r.packets.size(), 2u);
  EXPECT_EQ(r.packets[0].status0, 0);
  EXPECT_EQ(r.packets[0].status1, 0x40);
  EXPECT_EQ(r.packets[1].status0, 0x40);
  EXPECT_EQ(r.packets[1].status1, 0);
}

TEST(Units, WritesAreCheckedStoredAndAcknowledgedOneByOne) {
  char path[] = "/tmp/zavsim_test_check_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // The expected image: the generated disk with sectors 4 and 5 set to 0xAB.
  Bytes expect = Pattern(kU1, 0, 64 * 1024);
  // Sectors 4 and 5 are bytes 2048 to 3071. Writing 0xAB there agrees with the expected image;
  // elsewhere it does not.
  std::fill(expect.begin() + 4 * 512, expect.begin() + 6 * 512, 0xAB);
  ASSERT_EQ(::write(fd, expect.data(), expect.size()), static_cast<ssize_t>(expect.size()));
  ::close(fd);
  {
    Running sim({"--unit", "127.0.10.1", "--size", "64K", "--check-write", path});
    ASSERT_TRUE(sim.ok());
    Client c(sim.port());
    const Bytes two(1024, 0xAB), bytes3(3, 0xAB);
    struct Case {
      int64_t lba, count;
      uint16_t ss;
      Bytes data;
      uint16_t error;
    };
    // The accepted byte write lands at 2058 to 2060, inside sector 4. The refused ones each break
    // one rule: 127 + 2 goes past 128 sectors, and a count of 3 would need 1536 bytes where 1024
    // are sent.
    const std::vector<Case> cases = {
        {4, 2, 512, two, 0},
        {4 * 512 + 10, 3, 1, bytes3, 0},         // bytes inside the same sectors
        {8, 2, 512, two, kErrWriteMismatch},     // differs from the expected image
        {127, 2, 512, two, kErrWriteRange},      // runs past the disk end
        {4, 3, 512, two, kErrBadRequest},        // fewer data than the count says
        {4, 0, 512, {}, kErrBadRequest},         // a write without data
        {4, 2, 1024, two, kErrBadRequest},
        {0, 2000, 1, Bytes(2000, 0xAB), kErrWriteMismatch},  // longer than the host ever sends
    };
    for (const Case& k : cases) {
      SCOPED_TRACE(std::to_string(k.lba));
      c.Send(kU1, Request(cmd::kAccessData, kAccessWrite, k.lba, k.count, k.ss,
                          kFlagContinued, k.data));
      // The reply is awaited before the next write goes out, so each result belongs to the case at
      // hand.
      const Bytes b = c.Recv();
      ASSERT_EQ(b.size(), kRecordEnd);
      const Record p = DecodeRecord(b.data(), b.size());
      EXPECT_EQ(p.cmd, cmd::kAccessData);
      EXPECT_EQ(p.lba, k.lba);
      EXPECT_EQ(p.error, k.error);
    }
    // Reads the whole disk back, all 128 sectors. The image has 0xAB in sectors 4 and 5 alone, so
    // a refused write that was stored after all would show here.
    c.Send(kU1, Request(cmd::kAccessData, 1, 0, 128, 512));
    const ReadResult r = Collect(c);
    ASSERT_TRUE(r.responded);
    EXPECT_EQ(r.data, expect);  // only the accepted writes took effect
  }
  std::remove(path);
}

// --rate paces the data packets of reads; write acknowledgements (and every
// other reply) go out at once unless --pace-replies asks for them to be
// paced as well. 30 acknowledgements at 20 a second take over a second
// paced (the burst covers 4) and a few milliseconds unpaced.
TEST(Units, RatePacesRepliesOnlyWhenAsked) {
  const struct {
    const char* name;
    bool paceReplies;
  } cases[] = {{"data only", false}, {"replies too", true}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<std::string> args = {"--unit", "127.0.10.1", "--size", "64K", "--rate", "20"};
    if (k.paceReplies) args.push_back("--pace-replies");
    Running sim(args);
    ASSERT_TRUE(sim.ok());
    Client c(sim.port());
    const Bytes two(1024, 0x3C);
    const auto t0 = std::chrono::steady_clock::now();
    // Each round waits for its acknowledgement before sending the next write, so any pacing of
    // replies adds up in the elapsed time.
    for (int64_t i = 0; i < 30; ++i) {
      c.Send(kU1, Request(cmd::kAccessData, kAccessWrite, 2 * i, 2, 512,
                          kFlagContinued, two));
      const Bytes b = c.Recv();
      ASSERT_EQ(b.size(), kRecordEnd);
      EXPECT_EQ(DecodeRecord(b.data(), b.size()).lba, 2 * i);
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (k.paceReplies) {
      // The exact figure is (30 - 4) / 20 = 1.3 seconds; the bound is lower so that it does not
      // hang on the details of the burst.
      EXPECT_GE(s, 1.0);
    } else {
      // Kept clearly below the paced time but far above the few milliseconds expected, to leave
      // room for a busy machine.
      EXPECT_LT(s, 0.8);
    }
  }
}

// Writes lost on their way to the unit are neither acknowledged nor stored;
// every other one is both.
TEST(Units, RequestsLostOnTheWayInAreNeitherAnsweredNorCarriedOut) {
  char path[] = "/tmp/zavsim_test_drop_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const Bytes before = Pattern(99, 0, 64 * 512);
  ASSERT_EQ(::write(fd, before.data(), before.size()), static_cast<ssize_t>(before.size()));
  ::close(fd);
  constexpr int kWrites = 64;
  std::vector<bool> acked(kWrites, false);
  {
    // An image is used instead of a generated disk because its contents can be examined after the
    // simulator has ended.
    Running sim({"--unit", "127.0.10.1", "--image", path, "--seed", "21", "--drop-received",
                 "0.5"});
    ASSERT_TRUE(sim.ok());
    Client c(sim.port());
    for (int i = 0; i < kWrites; ++i) {
      // Every sector gets a value of its own, 0x80 to 0xBF, so the image shows which write reached
      // which sector.
      c.Send(kU1, Request(cmd::kAccessData, kAccessWrite, i, 1, 512,
                          kFlagContinued, Bytes(512, static_cast<uint8_t>(0x80 + i))));
    }
    // The unit answers in the order it receives: once a status reply is
    // back, every write that arrived has been answered. Of 40 polls at
    // least one gets through (all lost: 2^-40).
    for (int i = 0; i < 40; ++i) c.Send(kU1, Request(cmd::kStatus));
    for (;;) {
      const Bytes b = c.Recv();
      ASSERT_EQ(b.size(), kRecordEnd) << "no status reply came back";
      const Record p = DecodeRecord(b.data(), b.size());
      if (p.cmd == cmd::kStatus) break;
      ASSERT_EQ(p.cmd, cmd::kAccessData);
      ASSERT_EQ(p.error, 0);
      ASSERT_GE(p.lba, 0);
      ASSERT_LT(p.lba, kWrites);
      // Each write is sent once, so a second acknowledgement for the same sector would be the
      // unit's doing.
      EXPECT_FALSE(acked[static_cast<size_t>(p.lba)]) << "answered twice: " << p.lba;
      acked[static_cast<size_t>(p.lba)] = true;
    }
  }
  const auto n = std::count(acked.begin(), acked.end(), true);
  // Both outcomes must have occurred, or one half of the comparison below would go untested.
  EXPECT_GT(n, 0);
  EXPECT_LT(n, kWrites);
  FILE* f = std::fopen(path, "rb");
  ASSERT_NE(f, nullptr);
  Bytes after(before.size());
  ASSERT_EQ(std::fread(after.data(), 1, after.size(), f), after.size());
  std::fclose(f);
  std::remove(path);
  for (int i = 0; i < kWrites; ++i) {
    const auto at = static_cast<ptrdiff_t>(i) * 512;
    // An acknowledged sector must hold the new value and any other its old bytes. This catches a
    // write that was answered but not stored as well as one that was stored without an answer.
    const Bytes want = acked[static_cast<size_t>(i)]
                           ? Bytes(512, static_cast<uint8_t>(0x80 + i))
                           : Bytes(before.begin() + at, before.begin() + at + 512);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), after.begin() + at)) << "sector " << i;
  }
}

// A unit streams to the host of the latest read; other hosts are answered
// meanwhile, a read from another host moves the stream there, and a host
// that goes away mid-stream does not keep the unit from serving the next.
TEST(Units, StreamsFollowTheLatestHostAndSurviveOneThatLeft) {
  // 64M is 131072 sectors, so the reads of 100000 sectors fit and last long enough for other
  // requests to arrive in the middle.
  Running sim({"--unit", "127.0.10.1", "--size", "64M"});
  ASSERT_TRUE(sim.ok());
  const uint64_t seed = kU1;
  // A short read that must come back complete and unmixed: a packet from another host's stream
  // arriving at this client would break the comparison with the pattern.
  auto readSix = [&](Client& c, int64_t lba) {
    c.Send(kU1, Request(cmd::kAccessData, 1, lba, 6, 512));
    const ReadResult r = Collect(c);
    EXPECT_TRUE(r.responded);
    EXPECT_EQ(r.response.error, 0);
    EXPECT_EQ(r.data, Pattern(seed, static_cast<uint64_t>(lba) * 512, 6 * 512));
  };
  // Held by pointer so that the client can be destroyed, and its socket closed, in the middle of
  // its stream.
  auto a = std::make_unique<Client>(sim.port());
  Client b(sim.port());
  a->Send(kU1, Request(cmd::kAccessData, 1, 0, 100000, 512));
  // Waiting for the first data packet makes sure that the stream has begun before the next client
  // speaks up.
  ASSERT_EQ(DecodeRecord(a->Recv().data(), kRecordEnd).cmd, cmd::kData);
  b.Send(kU1, Request(cmd::kStatus));
  uint32_t from = 0;
  Bytes st = b.Recv(&from);
  ASSERT_EQ(st.size(), kRecordEnd);
  EXPECT_EQ(from, kU1);
  EXPECT_EQ(DecodeRecord(st.data(), st.size()).access, 2);  // busy with a's read
  readSix(b, 300);
  // a's stream again, then a leaves while the unit still sends to it.
  a->Send(kU1, Request(cmd::kAccessData, 1, 0, 100000, 512));
  ASSERT_EQ(DecodeRecord(a->Recv().data(), kRecordEnd).cmd, cmd::kData);
  a.reset();
  readSix(b, 1000);
  Client c(sim.port());
  // First a host the unit has not heard before, then back to a known one: the departed host must
  // not have left anything that affects either.
  readSix(c, 2000);
  readSix(b, 3000);
}

TEST(Units, StatusCancelSummaryAndDiscovery) {
  // --summary belongs to the first unit; the text and the firmware-service entry belong to the
  // second.
  Running sim({"--unit", "127.0.10.1", "--size", "64M", "--summary", "100:1,-5:0xFF", "--unit",
               "127.0.10.2", "--text1", "Second", "--fwservice", "0x01020304:7:1:2:3:4"});
  ASSERT_TRUE(sim.ok());
  Client c(sim.port());

  c.Send(kU1, Request(cmd::kStatus));
  Bytes b = c.Recv();
  ASSERT_EQ(b.size(), kRecordEnd);
  EXPECT_EQ(DecodeRecord(b.data(), b.size()).cmd, cmd::kStatus);
  EXPECT_EQ(DecodeRecord(b.data(), b.size()).access, 1);  // idle

  // A long read is under way: status says busy; a cancel ends the stream.
  c.Send(kU1, Request(cmd::kAccessData, 1, 0, 100000, 512));
  ASSERT_EQ(DecodeRecord(c.Recv().data(), kRecordEnd).cmd, cmd::kData);
  c.Send(kU1, Request(cmd::kStatus));
  // Sent right behind the status request without waiting; the unit answers in the order of
  // arrival, so the status reply must precede the cancel's.
  c.Send(kU1, Request(cmd::kCancel));
  std::vector<uint8_t> states;
  // Data packets sent before the cancel took effect may still be in the socket, so they are read
  // and passed over until the cancel's reply turns up.
  for (;;) {
    b = c.Recv();
    ASSERT_GE(b.size(), kRecordEnd);
    const Record p = DecodeRecord(b.data(), b.size());
    ASSERT_NE(p.cmd, cmd::kAccessData);  // a cancelled read gets no response
    if (p.cmd == cmd::kStatus) states.push_back(p.access);
    if (p.cmd == cmd::kCancel) {
      EXPECT_EQ(p.error, 0);
      break;
    }
  }
  EXPECT_EQ(states, std::vector<uint8_t>{2});
  c.Send(kU1, Request(cmd::kStatus));
  b = c.Recv();
  ASSERT_EQ(b.size(), kRecordEnd);
  // The very next datagram is the status reply, which also shows that no data followed the answer
  // to the cancel.
  EXPECT_EQ(DecodeRecord(b.data(), b.size()).access, 1);

  // A continued request restarts the stream at its own range.
  c.Send(kU1, Request(cmd::kAccessData, 1, 0, 100000, 512));
  ASSERT_EQ(DecodeRecord(c.Recv().data(), kRecordEnd).cmd, cmd::kData);
  c.Send(kU1, Request(cmd::kAccessData, 1, 700, 6, 512, kFlagContinued));
  ReadResult r = Collect(c);
  ASSERT_TRUE(r.responded);
  // Collect stops at the first response it meets, and that one is for 700: the read that was
  // replaced gets none.
  EXPECT_EQ(r.response.lba, 700);
  EXPECT_EQ(r.response.error, 0);
  ASSERT_GE(r.packets.size(), 3u);
  // Packets of the first read may precede the new ones, so the check counts from the back. Sectors
  // 700 to 705 make the last three packets, at 700, 702 and 704.
  EXPECT_EQ(r.packets[r.packets.size() - 3].lba, 700);
  EXPECT_EQ(r.packets.back().lba, 704);

  c.Send(kU1, Request(cmd::kAccessData, kAccessSummaryMap, 0, 0, 512));
  b = c.Recv();
  // Two entries were configured and three arrive: the list is closed by an entry whose value is
  // zero. Each takes 9 bytes, an 8-byte value and a one-byte code, so they begin at 36, 45 and 54.
  ASSERT_EQ(b.size(), kRecordEnd + 3 * kSummaryEntrySize);
  EXPECT_EQ(DecodeRecord(b.data(), b.size()).cmd, cmd::kSummaryMap);
  EXPECT_EQ(DecodeRecord(b.data(), b.size()).error, 0);
  EXPECT_EQ(static_cast<int64_t>(Get64(b.data() + 36)), 100);
  EXPECT_EQ(static_cast<int64_t>(Get64(b.data() + 45)), -5);
  EXPECT_EQ(b[45 + 8], 0xFF);
  EXPECT_EQ(Get64(b.data() + 54), 0u);

  // A discovery sent straight to a unit is answered by that unit alone,
  // announcement first, then its firmware-service record.
  Bytes disc(24, 0);
  WriteHeader(disc.data(), 24, type::kDiscoverService);
  disc[7] = 42;
  c.Send(kU2, disc);
  uint32_t from = 0;
  b = c.Recv(&from);
  ASSERT_EQ(b.size(), kAnnounceSize);
  EXPECT_EQ(from, kU2);
  EXPECT_EQ(b[4], type::kZavInfo);
  EXPECT_STREQ(reinterpret_cast<const char*>(b.data() + 7), "Second");
  b = c.Recv(&from);
  ASSERT_EQ(b.size(), kFwDatagramSize);
  EXPECT_EQ(b[4], type::kFwService);
  // The record is sent with an XOR applied; applying it to the received bytes again restores them,
  // in place, before any field is read.
  XorFwRecord(b.data() + 7);
  EXPECT_EQ(Get64(b.data() + 7 + 5), 1u);
  // A 4-byte key and a one-byte command come first, then four 8-byte numbers at 5, 13, 21 and 29.
  // The last is the optional sixth field of the option, 4 here.
  EXPECT_EQ(Get64(b.data() + 7 + 29), 4u);

  // Malformed datagrams are ignored and the unit keeps answering.
  c.Send(kU1, {});
  c.Send(kU1, {2, 0, 0});
  c.Send(kU1, Bytes(3000, 2));
  Bytes shortStrm(20, 0);
  // The right type and a header that agrees with the datagram's 20 bytes, yet too short for the 36
  // bytes of a record; the check has to be on the record's length, not on the header alone.
  WriteHeader(shortStrm.data(), 20, type::kStrmDrv);
  c.Send(kU1, shortStrm);
  c.Send(kU1, Request(cmd::kStatus));
  // The next datagram to arrive is the status reply, so none of the malformed ones was answered.
  b = c.Recv();
  ASSERT_EQ(b.size(), kRecordEnd);
  EXPECT_EQ(DecodeRecord(b.data(), b.size()).cmd, cmd::kStatus);
}

// --- the network's distance and bandwidth -------------------------------------------

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Every datagram waits its delay on the way to the unit and again on the way
// back; without jitter a stream keeps its order.
TEST(Network, DelayHoldsEveryDatagramEachWay) {
  Running sim({"--unit", "127.0.10.1", "--size", "1M", "--delay", "30"});
  ASSERT_TRUE(sim.ok());
  Client c(sim.port());
  for (int i = 0; i < 3; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    c.Send(kU1, Request(cmd::kStatus));
    const Bytes b = c.Recv();
    const double s = Seconds(t0);
    ASSERT_EQ(b.size(), kRecordEnd);
    // Two delays of 30 ms. Only the lower bound is checked, as the upper one would depend on how
    // busy the machine is.
    EXPECT_GE(s, 0.060);
  }
  const auto t0 = std::chrono::steady_clock::now();
  c.Send(kU1, Request(cmd::kAccessData, 1, 10, 600, 512));
  const ReadResult r = Collect(c);
  EXPECT_GE(Seconds(t0), 0.060);
  ASSERT_TRUE(r.responded);
  EXPECT_EQ(r.response.error, 0);
  ASSERT_EQ(r.packets.size(), 300u);
  // 600 sectors in pairs make 300 packets, the i-th starting at 10 + 2i. With an equal delay for
  // each, none may overtake another.
  for (size_t i = 0; i < r.packets.size(); ++i) EXPECT_EQ(r.packets[i].lba, 10 + 2 * static_cast<int64_t>(i));
  EXPECT_EQ(r.data, Pattern(kU1, 10 * 512, 600 * 512));
}

// Jitter reorders the stream (the response may overtake data) and loses
// nothing; the delays stay within their bounds.
TEST(Network, JitterReordersAndLosesNothing) {
  // Each way takes 20 ms plus or minus 15, so 5 to 35. At 20000 packets a second they leave 50
  // microseconds apart, far less than that spread, which makes overtaking common.
  Running sim({"--unit", "127.0.10.1", "--size", "4M", "--delay", "20:15", "--rate", "20000"});
  ASSERT_TRUE(sim.ok());
  Client c(sim.port());
  double shortest = 1e9;
  for (int i = 0; i < 8; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    c.Send(kU1, Request(cmd::kStatus));
    ASSERT_EQ(c.Recv().size(), kRecordEnd);
    // The quickest of several round trips comes closest to the lower bound and is therefore the
    // one that would reveal a delay that is too short.
    shortest = std::min(shortest, Seconds(t0));
  }
  EXPECT_GE(shortest, 0.010);  // two delays of at least 5 ms
  constexpr int64_t kSectors = 4000;
  c.Send(kU1, Request(cmd::kAccessData, 1, 0, kSectors, 512));
  std::vector<int> seen(kSectors / 2, 0);
  int64_t inversions = 0, last = -1, received = 0;
  bool responded = false;
  // Collect would stop at the response, which may arrive before the last data here, so the loop
  // goes on until it has both the response and as many data packets as the read has.
  while (!responded || received < kSectors / 2) {
    const Bytes b = c.Recv();
    ASSERT_GE(b.size(), kRecordEnd) << "gave up after " << received << " data packets";
    const Record p = DecodeRecord(b.data(), b.size());
    if (p.cmd == cmd::kAccessData) {
      EXPECT_EQ(p.error, 0);
      responded = true;
      continue;
    }
    ASSERT_EQ(p.cmd, cmd::kData);
    ASSERT_TRUE(p.lba >= 0 && p.lba < kSectors && p.lba % 2 == 0);
    // Each packet is compared at the offset its own lba names, since the order of arrival says
    // nothing about its place.
    EXPECT_EQ(Bytes(b.begin() + kRecordEnd, b.end()),
              Pattern(kU1, static_cast<uint64_t>(p.lba) * 512, 1024));
    ++seen[static_cast<size_t>(p.lba / 2)];
    if (p.lba < last) ++inversions;
    last = p.lba;
    ++received;
  }
  // Together with the count of packets received this excludes both loss and duplication: 2000
  // arrived and each of the 2000 places was filled exactly once.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), kSectors / 2);
  EXPECT_GT(inversions, 100);
}

// A lost datagram takes its turn under the rate as a delivered one does: the
// stream that reaches the host has gaps in time where the lost ones were.
TEST(Network, LostDatagramsTakeTheirTurnUnderTheRate) {
  Running sim({"--unit", "127.0.10.1", "--size", "1M", "--rate", "200", "--loss", "0.5", "--seed", "3"});
  ASSERT_TRUE(sim.ok());
  Client c(sim.port());
  const auto t0 = std::chrono::steady_clock::now();
  c.Send(kU1, Request(cmd::kAccessData, 1, 0, 200, 512));
  const ReadResult r = Collect(c);
  const double s = Seconds(t0);
  // The response passes through the same loss as the data. If the seed drops it, Collect runs into
  // the guard time and the elapsed time below would mean nothing.
  ASSERT_TRUE(r.responded) << "the seed loses the response; pick another";
  // 100 packets at one half give 50 on average with a standard deviation of 5, so the bounds are
  // five deviations away on either side.
  EXPECT_GT(r.packets.size(), 25u);
  EXPECT_LT(r.packets.size(), 75u);
  // 100 data packets at 200 a second, less the burst of 4; the half that
  // arrived alone would take half of it.
  EXPECT_GE(s, (100 - 4) / 200.0);
}

// The bandwidth paces what the units send by its bytes (28 of headers
// counted with each datagram), replies as well as data, whatever --rate
// allows.
TEST(Network, BandwidthLimitsWhatTheUnitsSend) {
  // 800kbit is 100,000 bytes a second. A --rate of 0 sets no packet rate, which leaves the
  // bandwidth as the one thing that slows the stream.
  Running sim({"--unit", "127.0.10.1", "--size", "1M", "--rate", "0", "--bandwidth", "800kbit"});
  ASSERT_TRUE(sim.ok());
  Client c(sim.port());
  // 100 data packets and the response: 100 * 1088 + 64 bytes at 100,000 a
  // second, less the 2 ms burst (1628 bytes).
  auto t0 = std::chrono::steady_clock::now();
  c.Send(kU1, Request(cmd::kAccessData, 1, 0, 200, 512));
  const ReadResult r = Collect(c);
  ASSERT_TRUE(r.responded);
  EXPECT_EQ(r.packets.size(), 100u);
  // A data packet counts as 28 + 36 + 1024 = 1088 bytes. The sum is 108864, less the burst 107236,
  // or about 1.07 seconds.
  EXPECT_GE(Seconds(t0), (100 * 1088 + 64 - 1628) / 100000.0);
  // 50 status replies of 64 bytes each: 32 ms; unpaced by --rate.
  t0 = std::chrono::steady_clock::now();
  // All requests go out before any reply is read, so the replies queue up behind the bandwidth and
  // the waiting time is the units' and not the client's.
  for (int i = 0; i < 50; ++i) c.Send(kU1, Request(cmd::kStatus));
  for (int i = 0; i < 50; ++i) ASSERT_EQ(c.Recv().size(), kRecordEnd);
  // 50 * 64 - 1628 = 1572 bytes are left after the burst, which take at least 15.7 ms.
  EXPECT_GE(Seconds(t0), (50 * 64 - 1628) / 100000.0);
}

}  // namespace
}  // namespace zavsim
