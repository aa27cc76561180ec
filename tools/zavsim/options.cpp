// Parsing and validation of zavsim's command line.
#include "options.h"

#include <arpa/inet.h>

#include <CLI/CLI.hpp>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <set>
#include <sstream>
#include <stdexcept>

namespace zavsim {

std::string FormatAddr(uint32_t addr) {
  std::ostringstream s;
  s << (addr >> 24) << '.' << ((addr >> 16) & 255) << '.' << ((addr >> 8) & 255) << '.'
    << (addr & 255);
  return s.str();
}

// The limits and defaults quoted in this text are literals, not built from the constants in
// options.h, so a change to kDefaultRate, kDefaultDiskSize or a result code has to be repeated
// here by hand.
std::string UsageText() {
  return R"(usage: zavsim [options]
Simulated ZAV units on loopback addresses, UDP port 52293.

Units (options after --unit apply to that unit; without any --unit there is
one unit at 127.0.0.5 and unit options apply to it):
  --unit ADDR            start a new unit at ADDR (must lie in 127.0.0.0/8)
  --image PATH           serve the raw file PATH, read and written in place
  --size N[K|M|G]        serve a generated disk of N bytes (default 16M);
                         the word at byte offset o is splitmix64(o/8 ^ seed)
  --pattern-seed N       seed of the generated pattern (default: the unit's
                         IPv4 address as a 32-bit number, 127.0.0.5 = 0x7F000005)
  --text1 T --text2 T    announcement texts (at most 16 / 32 characters)
  --source1 T --source2 T  announcement source texts (at most 40 / 540)
  --bad LBA[-LBA2]:STATUS  give 512-byte sectors LBA..LBA2 the status byte
                         STATUS (1..255); repeatable
  --summary V:C[,V:C...]   summary-map entries (V non-zero, C 0..255);
                         repeatable, at most 172 (default: one entry, the
                         number of 512-byte sectors with code 1)
  --fwservice KEY:CMD:P1:P2:R1[:DATA]  send this firmware-service record
                         after each announcement; repeatable

Global:
  --seed N               seed of every random fault decision (default 0)
  --loss P               drop a datagram with probability P (0..1)
  --duplicate P          send a datagram twice
  --truncate P           cut a datagram short
  --corrupt P            make a datagram invalid (protocol byte, sector size
                         0, or an impossible count); sector data never change
  --reorder P            hold a datagram back behind the next 1..3
  --drop-received P      lose a datagram a unit receives (requests, status
                         polls, cancels; not the discovery broadcast)
  --silence START:LEN    START ms after the first data packet of an operation,
                         send nothing for LEN ms (once per operation)
  --vanish AFTER:LEN     after AFTER data packets the unit forgets its request
                         and answers nothing for LEN ms (once per unit)
  --response-delay MS    delay the access response of reads by MS
  --rate N               data packets per second over all units (default 30000;
                         0 = unpaced)
  --delay MS[:JITTER]    hold every datagram to and from the units MS ms on
                         its way (each way; fractions allowed), each one's
                         delay uniform in MS-JITTER..MS+JITTER (JITTER <= MS;
                         jitter reorders)
  --bandwidth RATE       limit what the units send (all of them together) to
                         RATE bytes per second, counted with 28 bytes of
                         IPv4/UDP headers per datagram: N[k|M|G][B|bit],
                         k/M/G powers of 1000, e.g. 100Mbit, 2.5MB, 800000;
                         0 = no limit (default)
  --pace-replies         --rate paces every datagram, replies and
                         acknowledgements too
  --check-write PATH     refuse writes whose data differ from PATH there
  --miswrite LBA         store the 512-byte sector LBA with its first byte
                         inverted whenever it is written, and report success;
                         repeatable
  --bad-error CODE       wError of a read that touched a bad sector (0x0101)
  --log                  one line per thing done, on stderr
  --ready-file PATH      written once every socket is bound
  --write-image PATH     write the generated disk of the single unit to PATH
                         and exit
  --port N               unit port (default 52293; for tests only)
  --help                 this text

Result codes: 0x0101 bad sector (default of --bad-error), 0x0102 read past
the disk end, 0x0103 write differs from --check-write, 0x0104 write outside
the disk, 0x0105 malformed request, 0x0106 write failed (read-only image or
I/O error), 0x0107 image read error.
Exit status: 0 after SIGINT/SIGTERM or --write-image/--help; 1 when a socket
cannot be set up, --write-image cannot write or an image cannot be flushed;
2 for a bad argument or a file named on the command line that cannot be opened.
)";
}

namespace {

// Base 0 lets the prefix choose the radix: "16" is 16, "0x10" is 16 and "010" is 8. The sign check
// comes first because strtoull accepts a minus and wraps, turning "-1" into the largest 64-bit
// value. On failure out keeps its old value.
bool ParseU64(const std::string& s, uint64_t& out) {
  if (s.empty() || s[0] == '-' || s[0] == '+' || s[0] == ' ') return false;
  // strtoull sets errno on overflow but does not clear it on success, so a stale value would make
  // a good number look out of range.
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(s.c_str(), &end, 0);
  // The end pointer must reach the end of the string, which refuses "12x" as well as text with no
  // digits at all.
  if (errno != 0 || end != s.c_str() + s.size()) return false;
  out = v;
  return true;
}

// Works like ParseU64 but lets a minus through, so "-0x10" is -16; values outside the signed
// 64-bit range fail through errno.
bool ParseI64(const std::string& s, int64_t& out) {
  if (s.empty() || s[0] == ' ' || s[0] == '+') return false;
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(s.c_str(), &end, 0);
  if (errno != 0 || end != s.c_str() + s.size()) return false;
  out = v;
  return true;
}

// A number above max has already been stored in out when this returns false, so callers must not
// use out after a failure.
bool ParseU64Max(const std::string& s, uint64_t max, uint64_t& out) {
  return ParseU64(s, out) && out <= max;
}

bool ParseProbability(const std::string& s, double& out) {
  if (s.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  // The range test is written as a negation so that "nan", which strtod accepts, is refused too:
  // both comparisons are false for it.
  if (errno != 0 || end != s.c_str() + s.size() || !(v >= 0.0 && v <= 1.0)) return false;
  out = v;
  return true;
}

// The suffixes are powers of 1024, so "16M" is 16 * 1048576 = 16777216. None of the letters is a
// hex digit, so "0x10K" is unambiguous and gives 16384.
bool ParseSize(const std::string& s, uint64_t& out) {
  if (s.empty()) return false;
  uint64_t mult = 1;
  std::string digits = s;
  switch (s.back()) {
    case 'K': case 'k': mult = 1ull << 10; break;
    case 'M': case 'm': mult = 1ull << 20; break;
    case 'G': case 'g': mult = 1ull << 30; break;
    default: break;
  }
  // Only a recognised suffix is removed. A lone "M" leaves an empty string, which ParseU64
  // refuses.
  if (mult != 1) digits.pop_back();
  uint64_t n = 0;
  if (!ParseU64(digits, n) || n == 0) return false;
  // Sizes stay far below what signed 64-bit offsets can hold.
  if (n > (uint64_t{1} << 62) / mult) return false;
  // The limit was tested by division, so this product cannot wrap: with G, n is at most 2^62 /
  // 2^30 = 2^32 and the result at most 2^62.
  out = n * mult;
  return true;
}

// Keeps empty parts and returns at least one part, even for an empty string: "a::b" gives "a", ""
// and "b". Callers may therefore read the first part unchecked, and stray separators are caught
// when the number parsers refuse an empty part.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  std::string cur;
  for (char c : s) {
    if (c == sep) {
      parts.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  parts.push_back(cur);
  return parts;
}

// Needs exactly two parts. The first number may already be stored in a when the second one fails.
bool ParsePair(const std::string& s, uint64_t& a, uint64_t& b) {
  const auto p = Split(s, ':');
  return p.size() == 2 && ParseU64(p[0], a) && ParseU64(p[1], b);
}

// Reads "100-103:2" as sectors 100 to 103, both included, with status 2, and "100:2" as a range of
// one sector. out is filled only after every check has passed.
bool ParseBad(const std::string& s, BadRange& out) {
  const auto p = Split(s, ':');
  if (p.size() != 2) return false;
  uint64_t status = 0;
  if (!ParseU64Max(p[1], 255, status) || status == 0) return false;
  // A minus sign also splits here, so "-5" becomes an empty part and "5" and is refused for the
  // empty part.
  const auto range = Split(p[0], '-');
  uint64_t first = 0, last = 0;
  // 2^62 lies below the signed 64-bit maximum, so the casts to int64_t below keep the value.
  constexpr uint64_t kMaxLba = uint64_t{1} << 62;
  if (range.size() == 1) {
    if (!ParseU64Max(range[0], kMaxLba, first)) return false;
    last = first;
  } else if (range.size() == 2) {
    if (!ParseU64Max(range[0], kMaxLba, first) || !ParseU64Max(range[1], kMaxLba, last) ||
        last < first)
      return false;
  } else {
    return false;
  }
  out.first = static_cast<int64_t>(first);
  out.last = static_cast<int64_t>(last);
  out.status = static_cast<uint8_t>(status);
  return true;
}

// Appends to out, so a repeated option adds to the entries already there: "5:1,-3:2" adds {5, 1}
// and {-3, 2}. Entries ahead of a faulty item stay in out, so the caller has to give up the whole
// result on false.
bool ParseSummary(const std::string& s, std::vector<peer::SummaryEntry>& out) {
  for (const auto& item : Split(s, ',')) {
    const auto p = Split(item, ':');
    int64_t value = 0;
    uint64_t code = 0;
    if (p.size() != 2 || !ParseI64(p[0], value) || value == 0 || !ParseU64Max(p[1], 255, code))
      return false;
    out.push_back({value, static_cast<uint8_t>(code)});
  }
  return true;
}

// The sixth part is optional; without it out.data keeps the value the caller's record came with.
bool ParseFwService(const std::string& s, peer::FwService& out) {
  const auto p = Split(s, ':');
  if (p.size() != 5 && p.size() != 6) return false;
  uint64_t key = 0;
  int64_t cmd = 0;
  if (!ParseU64Max(p[0], 0xFFFFFFFFull, key) || !ParseI64(p[1], cmd) || cmd < -128 || cmd > 255)
    return false;
  if (!ParseU64(p[2], out.param1) || !ParseU64(p[3], out.param2) || !ParseU64(p[4], out.result1))
    return false;
  if (p.size() == 6 && !ParseU64(p[5], out.data)) return false;
  out.key = static_cast<uint32_t>(key);
  // The command byte may be written signed or unsigned, which is why -128 to 255 is accepted.
  // Going through uint8_t makes both forms meet: 255 and -1 both become the byte 0xFF and are
  // stored as -1.
  out.cmd = static_cast<int8_t>(static_cast<uint8_t>(cmd));
  return true;
}

// On failure why gets the reason without the option name, which the caller adds, and out is left
// alone.
bool ParseUnitAddr(const std::string& s, uint32_t& out, std::string& why) {
  in_addr a{};
  if (inet_pton(AF_INET, s.c_str(), &a) != 1) {
    why = "not a dotted IPv4 address";
    return false;
  }
  // inet_pton delivers network order; the prefix test below, UnitConfig::addr and FormatAddr all
  // work on host order.
  const uint32_t h = ntohl(a.s_addr);
  if ((h >> 24) != 127) {
    why = "outside 127.0.0.0/8";
    return false;
  }
  if (h == 0x7F000000u || h == 0x7FFFFFFFu) {
    why = "network or broadcast address of 127.0.0.0/8";
    return false;
  }
  out = h;
  return true;
}

// A non-negative decimal number, fractions allowed, and what follows it.
bool ParseDecimal(const std::string& s, double& out, std::string& rest) {
  // strtod by itself would also take signs, leading spaces, "inf" and "nan"; requiring a digit or
  // a point first keeps them out. What follows the number goes to rest for the caller to judge, so
  // "100Mbit" gives 100 and "Mbit".
  if (s.empty() || !(std::isdigit(static_cast<unsigned char>(s[0])) || s[0] == '.')) return false;
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  // A lone "." passes the first test but converts nothing, which leaves end at the start of the
  // string.
  if (errno != 0 || end == s.c_str() || !std::isfinite(v) || v < 0) return false;
  out = v;
  rest.assign(end);
  return true;
}

// No unit may follow the number. The cap of kMaxDelayMs, 10000 ms, bounds the result at 10^10 ns,
// well within int64_t.
bool ParseMs(const std::string& s, int64_t& ns) {
  double ms = 0;
  std::string rest;
  if (!ParseDecimal(s, ms, rest) || !rest.empty() || ms > static_cast<double>(kMaxDelayMs))
    return false;
  // Rounds instead of truncating, because a decimal fraction may have no exact double and the
  // product could land just below the whole number meant.
  ns = std::llround(ms * 1e6);
  return true;
}

}  // namespace

// "20:5" gives a delay of 20000000 ns and a jitter of 5000000 ns, so delays run from 15 to 25 ms.
// Refusing a jitter above the delay keeps the lower end from going negative. out changes only on
// success.
bool ParseDelay(const std::string& s, Network& out) {
  const auto p = Split(s, ':');
  int64_t delay = 0, jitter = 0;
  if (p.size() > 2 || !ParseMs(p[0], delay) || (p.size() == 2 && !ParseMs(p[1], jitter)) ||
      jitter > delay)
    return false;
  out.delayNs = delay;
  out.jitterNs = jitter;
  return true;
}

// "100Mbit" becomes 100 * 1e6 / 8 = 12500000 bytes per second, "2.5MB" becomes 2500000, and
// "800000" is taken as bytes already.
bool ParseBandwidth(const std::string& s, uint64_t& bytesPerSecond) {
  double v = 0;
  std::string rest;
  if (!ParseDecimal(s, v, rest)) return false;
  if (!rest.empty()) {
    // Strips the multiplier so that only the unit is left in rest. A small "m" or "g" is no
    // multiplier: it stays in rest and is refused by the unit check below.
    switch (rest[0]) {
      case 'k': case 'K': v *= 1e3; rest.erase(0, 1); break;
      case 'M': v *= 1e6; rest.erase(0, 1); break;
      case 'G': v *= 1e9; rest.erase(0, 1); break;
      default: break;
    }
  }
  if (rest == "bit") {
    v /= 8;
  } else if (!rest.empty() && rest != "B") {
    return false;
  }
  // Below a kilobyte a second a single data packet takes a second; above
  // 100 Gbit/s there is nothing left to limit.
  if (v != 0 && (v < 1000 || v > 12.5e9)) return false;
  // The upper limit keeps the value far inside the range of llround, and 0 passes through as no
  // limit.
  bytesPerSecond = static_cast<uint64_t>(std::llround(v));
  return true;
}

namespace {

// A value the command line cannot take; the message is the whole error.
struct BadArgument : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace

// Works on a local Options in three stages: register a handler per option, let CLI11 run the
// handlers in command-line order, then check what depends on the whole line. out is assigned only
// on the two successful exits, so a failed call leaves it as it was.
bool ParseOptions(const std::vector<std::string>& args, Options& out, std::string& error) {
  Options o;
  bool explicitUnits = false;  // a --unit was given
  std::string firstEarlyOption;  // a unit option before the first --unit
  UnitConfig implicitUnit;  // unit options seen before any --unit

  // Looked up afresh at each use: a later --unit changes the target, and its push_back may move
  // the units, so a reference must not be kept across options.
  auto current = [&]() -> UnitConfig& { return explicitUnits ? o.units.back() : implicitUnit; };

  // Every option runs its handler as it is met, in command-line order, so a
  // unit option lands on the unit given last. A handler that returns false
  // without a message of its own rejects the value as invalid.
  CLI::App app;
  app.set_help_flag();  // --help prints UsageText, below
  app.allow_extras();   // reported as unknown arguments, after parsing
  using Handler = std::function<bool(const std::string&)>;
  // The wrapper is stored in app and runs after add has returned, so it copies add's parameters.
  // What it takes by reference are locals of ParseOptions, which are still alive during the parse.
  auto add = [&](const std::string& name, bool unitOption, bool takesValue, Handler handle) {
    auto run = [&, name, unitOption, takesValue, handle](const std::string& v) {
      // A flag's handler receives the text "true" when the flag stands alone; other text means
      // that a value came with it.
      if (!takesValue && v != "true") throw BadArgument(name + " takes no value");
      // Only noted here, because a --unit may or may not follow; the decision waits until the
      // whole line has been read.
      if (unitOption && !explicitUnits && firstEarlyOption.empty()) firstEarlyOption = name;
      // An empty error after a failed handler selects the general message, so text left from
      // before must not remain.
      error.clear();
      if (!handle(v)) {
        const std::string why = error.empty() ? "invalid value '" + v + "'" : error;
        // A message that already begins with "--" names its option and is used as it is; others
        // get the name in front, as in "--size: invalid value '0'".
        throw BadArgument(why.rfind("--", 0) == 0 ? why : name + ": " + why);
      }
    };
    // trigger_on_parse makes CLI11 call the handler at each occurrence. Without it the callbacks
    // would run after parsing, and "--unit A --size 1M --unit B" could no longer give the size to
    // A.
    CLI::Option* opt = app.add_option_function<std::string>(name, run)->trigger_on_parse();
    // With no expected value the option does not swallow the argument after it. The loop over
    // "--name=value" below recognises flags by this same zero.
    if (!takesValue) opt->expected(0);
  };
  auto value = [&](const std::string& name, Handler handle) { add(name, false, true, handle); };
  auto unitValue = [&](const std::string& name, Handler handle) { add(name, true, true, handle); };
  auto prob = [&](const std::string& name, double& field) {
    value(name, [&field](const std::string& v) { return ParseProbability(v, field); });
  };
  // Takes a pointer to member rather than a reference, since the unit that will receive the text
  // is not known until the option is met.
  auto text = [&](const std::string& name, std::optional<std::string> UnitConfig::*field,
                  size_t width) {
    unitValue(name, [&, field, width](const std::string& v) {
      // The longest text accepted is one byte shorter than width. The size is in bytes, so a
      // character outside ASCII counts more than once in UTF-8.
      if (v.size() >= width) {
        error = "text too long (at most " + std::to_string(width - 1) + " characters): '" + v +
                "'";
        return false;
      }
      current().*field = v;
      return true;
    });
  };

  // Registered as a global option, so it is never itself recorded as a unit option that came too
  // early. Once the new unit is added, current() returns it instead of implicitUnit.
  value("--unit", [&](const std::string& v) {
    UnitConfig u;
    std::string why;
    if (!ParseUnitAddr(v, u.addr, why)) {
      error = "--unit " + v + ": " + why;
      return false;
    }
    explicitUnits = true;
    o.units.push_back(std::move(u));
    return true;
  });
  unitValue("--image", [&](const std::string& v) {
    if (v.empty()) return false;
    current().image = v;
    return true;
  });
  // sizeGiven records that the option was used, so the later clash with --image is found even when
  // the size equals the default.
  unitValue("--size", [&](const std::string& v) {
    current().sizeGiven = true;
    return ParseSize(v, current().size);
  });
  // The optional separates a seed given as 0 from no seed at all, where PatternSeed() falls back
  // to the address.
  unitValue("--pattern-seed", [&](const std::string& v) {
    uint64_t seed = 0;
    if (!ParseU64(v, seed)) return false;
    current().patternSeed = seed;
    return true;
  });
  text("--text1", &UnitConfig::text1, peer::kText1Width);
  text("--text2", &UnitConfig::text2, peer::kText2Width);
  text("--source1", &UnitConfig::source1, peer::kSource1Width);
  text("--source2", &UnitConfig::source2, peer::kSource2Width);
  unitValue("--bad", [&](const std::string& v) {
    BadRange b;
    if (!ParseBad(v, b)) return false;
    current().bad.push_back(b);
    return true;
  });
  unitValue("--summary", [&](const std::string& v) {
    current().summaryGiven = true;
    if (!ParseSummary(v, current().summary)) return false;
    // The entries of repeated --summary options collect in one vector, so this limits their total
    // for the unit, not the count in one option.
    if (current().summary.size() > peer::kMaxSummaryEntries - 1) {
      error = "--summary: at most " + std::to_string(peer::kMaxSummaryEntries - 1) +
              " entries fit in one datagram";
      return false;
    }
    return true;
  });
  unitValue("--fwservice", [&](const std::string& v) {
    peer::FwService fw;
    if (!ParseFwService(v, fw)) return false;
    current().fwservice.push_back(fw);
    return true;
  });
  value("--seed", [&](const std::string& v) { return ParseU64(v, o.seed); });
  prob("--loss", o.faults.loss);
  prob("--reorder", o.faults.reorder);
  prob("--duplicate", o.faults.duplicate);
  prob("--truncate", o.faults.truncate);
  prob("--corrupt", o.faults.corrupt);
  prob("--drop-received", o.faults.dropReceived);
  // A start of 0 is allowed, but a length of 0 is refused.
  value("--silence", [&](const std::string& v) {
    o.faults.silence = true;
    return ParsePair(v, o.faults.silenceStartMs, o.faults.silenceLenMs) &&
           o.faults.silenceLenMs > 0;
  });
  value("--vanish", [&](const std::string& v) {
    o.faults.vanish = true;
    return ParsePair(v, o.faults.vanishAfterPackets, o.faults.vanishLenMs) &&
           o.faults.vanishLenMs > 0;
  });
  value("--response-delay", [&](const std::string& v) {
    return ParseU64Max(v, 3600000, o.faults.responseDelayMs);
  });
  value("--rate", [&](const std::string& v) { return ParseU64Max(v, 100000000, o.rate); });
  value("--delay", [&](const std::string& v) {
    if (ParseDelay(v, o.network)) return true;
    error = "invalid value '" + v + "' (MS[:JITTER], 0.." + std::to_string(kMaxDelayMs) +
            " ms, JITTER at most MS)";
    return false;
  });
  value("--bandwidth", [&](const std::string& v) {
    if (ParseBandwidth(v, o.network.bandwidth)) return true;
    error = "invalid value '" + v + "' (e.g. 100Mbit, 2.5MB, 800000; 1000 B/s to 100 Gbit/s, or 0)";
    return false;
  });
  value("--check-write", [&](const std::string& v) {
    o.faults.checkWrite = v;
    return !v.empty();
  });
  value("--miswrite", [&](const std::string& v) {
    uint64_t lba = 0;
    // The bound makes sure that the sector's byte offset, lba * 512, still fits a signed 64-bit
    // integer.
    if (!ParseU64Max(v, uint64_t(INT64_MAX) / 512, lba)) return false;
    o.faults.miswrite.push_back(lba);
    return true;
  });
  value("--bad-error", [&](const std::string& v) {
    uint64_t c = 0;
    if (!ParseU64Max(v, 0xFFFF, c) || c == 0) return false;
    o.badError = static_cast<uint16_t>(c);
    return true;
  });
  // The assignment yields true, which also serves as the handler's report of success.
  add("--log", false, false, [&](const std::string&) { return o.log = true; });
  add("--pace-replies", false, false, [&](const std::string&) { return o.paceReplies = true; });
  value("--ready-file", [&](const std::string& v) {
    o.readyFile = v;
    return !v.empty();
  });
  value("--write-image", [&](const std::string& v) {
    o.writeImage = v;
    return !v.empty();
  });
  value("--port", [&](const std::string& v) {
    uint64_t p = 0;
    // Port 0 is refused because binding to it would make the system pick an arbitrary free port.
    if (!ParseU64Max(v, 65535, p) || p == 0) return false;
    o.port = static_cast<uint16_t>(p);
    return true;
  });
  add("--help", false, false, [&](const std::string&) { return o.help = true; });

  try {
    // CLI11 takes the arguments last first. It would read "--flag=x" as the
    // flag given, and "--name=" as "--name" followed by its value: a flag
    // takes no value, and the value of "--name=" is empty.
    std::vector<std::string> reversed;
    for (auto it = args.rbegin(); it != args.rend(); ++it) {
      // Only an argument that starts with "--" is split, and at its first "=", so a value may
      // itself contain "=".
      const size_t eq = it->rfind("--", 0) == 0 ? it->find('=') : std::string::npos;
      // An unknown name gives a null pointer; the argument then goes to the parser unchanged and
      // is reported with the other unknown ones.
      const CLI::Option* opt =
          eq == std::string::npos ? nullptr : app.get_option_no_throw(it->substr(0, eq));
      if (opt != nullptr && opt->get_expected_max() == 0) {
        throw BadArgument(it->substr(0, eq) + " takes no value");
      }
      // The empty value is pushed before the name because the list is read from its back:
      // "--image=" reaches the parser as "--image" and then "", and the handler refuses the empty
      // path.
      if (opt != nullptr && eq + 1 == it->size()) {
        reversed.emplace_back();
        reversed.push_back(it->substr(0, eq));
      } else {
        reversed.push_back(*it);
      }
    }
    // A BadArgument thrown in a handler leaves through this call. Of the handlers below, the one
    // for ArgumentMismatch must stay ahead of ParseError, its base class, or it would not be
    // reached.
    app.parse(reversed);
  } catch (const BadArgument& e) {
    error = e.what();
    return false;
  } catch (const CLI::ArgumentMismatch&) {
    // The only mismatch a value option meets: the command line ended
    // where its value should be.
    std::string name = args.empty() ? std::string("option") : args.back();
    name = name.substr(0, name.find('='));
    error = name + ": missing value";
    return false;
  } catch (const CLI::ParseError& e) {
    error = e.what();
    return false;
  }
  // Checked after the parse, so an invalid value of a known option is reported first even if an
  // unknown argument stood before it.
  if (const auto extra = app.remaining(); !extra.empty()) {
    error = "unknown argument: " + extra.front();
    return false;
  }
  // Both conditions are needed: on a line without --unit, firstEarlyOption is also set by unit
  // options, and there they are legitimate.
  const bool unitOptionBeforeUnit = explicitUnits && !firstEarlyOption.empty();

  // Help skips the checks between options, but a bad value or an unknown argument has already
  // failed above. units may be empty in this result, so the caller has to test help before using a
  // unit.
  if (o.help) {
    out = std::move(o);
    return true;
  }
  if (!explicitUnits) {
    // From here on there is at least one unit, even for an empty command line, and main relies on
    // that when it reads units[0] for --write-image.
    o.units.push_back(std::move(implicitUnit));
  } else if (unitOptionBeforeUnit) {
    error = firstEarlyOption + " given before the first --unit";
    return false;
  }

  std::set<uint32_t> seen;
  for (auto& u : o.units) {
    const std::string who = "unit " + FormatAddr(u.addr);
    if (!seen.insert(u.addr).second) {
      error = who + " given twice";
      return false;
    }
    // An image brings its own size and content. patternSeed is tested for presence, so an explicit
    // seed of 0 clashes too.
    if (!u.image.empty() && (u.sizeGiven || u.patternSeed)) {
      error = who + ": --image excludes --size and --pattern-seed";
      return false;
    }
  }
  if (!o.writeImage.empty()) {
    if (o.units.size() != 1 || !o.units[0].image.empty()) {
      error = "--write-image needs exactly one unit with a generated disk";
      return false;
    }
  }
  out = std::move(o);
  return true;
}

}  // namespace zavsim
