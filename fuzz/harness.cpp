// Shared pieces of the fuzz drivers.
#include "fuzz/harness.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "link/log.h"

namespace {

// An arbitrary moment on the library's clock (milliseconds since 1601).
constexpr int64_t kClockStart = 13'400'000'000'000;
int64_t g_now = kClockStart;

void DiscardLine(const char*, size_t) {}
int64_t DriverTime() { return g_now; }

void PutLe(uint8_t* p, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) p[i] = uint8_t(v >> (8 * i));
}
uint64_t GetLe(const uint8_t* p, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

uint64_t Mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Word w of the unit at lba in the packet tagged tag.
uint64_t UnitWord(uint64_t lba, uint32_t tag, uint64_t w) {
    return Mix(lba * 0xD6E8FEB86659FD93ull ^ (uint64_t(tag) << 40) ^ (w << 20));
}

}  // namespace

void fuzz::Fail(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::fputs("fuzz invariant violated: ", stderr);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    va_end(args);
    std::abort();
}

void fuzz::Quiet() {
    link_testing::SetLogSink(&DiscardLine);
    link_testing::SetTimeSource(&DriverTime);
}

void fuzz::ResetClock() { g_now = kClockStart; }
void fuzz::AdvanceClock(int64_t milliseconds) { g_now += milliseconds; }

void fuzz::SentLog::Record(const uint8_t* d, int length, const sys::SockAddrIn&) {
    ++datagrams;
    // An AccessData request: the range the unit is asked for now.
    if (length >= 36 && d[4] == 6 && d[7] == 2) {
        haveAccess = true;
        accessLba = int64_t(GetLe(d + 11, 8));
        accessCount = int64_t(GetLe(d + 19, 8));
    }
}

sys::SockAddrIn fuzz::Address(uint32_t host, uint16_t port) {
    sys::SockAddrIn a{};
    a.sin_family = sys::kAfInet;
    a.sin_port = sys::HostToNet16(port);
    // The address field holds the bytes a, b, c, d of a.b.c.d in that order.
    uint8_t bytes[4] = {uint8_t(host >> 24), uint8_t(host >> 16), uint8_t(host >> 8), uint8_t(host)};
    std::memcpy(&a.sin_addr, bytes, 4);
    return a;
}

std::vector<uint8_t> fuzz::EncodeReply(const Reply& r, const std::vector<uint8_t>& tail) {
    std::vector<uint8_t> d(36 + tail.size(), 0);
    d[0] = 2;
    PutLe(&d[1], d.size(), 2);
    d[4] = 6;
    uint8_t* p = &d[7];
    p[0] = r.cmd;
    p[1] = r.access;
    PutLe(p + 2, r.flags, 2);
    PutLe(p + 4, uint64_t(r.lba), 8);
    PutLe(p + 12, uint64_t(r.count), 8);
    PutLe(p + 20, r.param, 2);
    p[22] = r.bparam;
    p[23] = r.status0;
    p[24] = r.status1;
    PutLe(p + 25, r.sectorSize, 2);
    PutLe(p + 27, r.error, 2);
    if (!tail.empty()) std::memcpy(&d[36], tail.data(), tail.size());
    return d;
}

std::vector<uint8_t> fuzz::EncodeAnnouncement(const char* zav1, const char* zav2,
                                              const char* source1, const char* source2) {
    std::vector<uint8_t> d(7 + 632, 0);
    d[0] = 2;
    PutLe(&d[1], d.size(), 2);
    d[4] = 2;
    std::strncpy(reinterpret_cast<char*>(&d[7]), zav1, 16);
    std::strncpy(reinterpret_cast<char*>(&d[7 + 17]), zav2, 32);
    std::strncpy(reinterpret_cast<char*>(&d[7 + 50]), source1, 40);
    std::strncpy(reinterpret_cast<char*>(&d[7 + 91]), source2, 540);
    return d;
}

void fuzz::FillUnit(uint8_t* out, uint32_t unitSize, uint64_t lba, uint32_t tag) {
    for (uint32_t w = 0; w * 8 < unitSize; ++w) {
        const uint64_t v = UnitWord(lba, tag, w);
        const uint32_t n = unitSize - w * 8 < 8 ? unitSize - w * 8 : 8;
        for (uint32_t k = 0; k < n; ++k) out[w * 8 + k] = uint8_t(v >> (8 * k));
    }
}

bool fuzz::UnitMatches(const uint8_t* bytes, uint32_t unitSize, uint64_t lba, uint32_t tag) {
    for (uint32_t w = 0; w * 8 < unitSize; ++w) {
        const uint64_t v = UnitWord(lba, tag, w);
        const uint32_t n = unitSize - w * 8 < 8 ? unitSize - w * 8 : 8;
        for (uint32_t k = 0; k < n; ++k)
            if (bytes[w * 8 + k] != uint8_t(v >> (8 * k))) return false;
    }
    return true;
}

std::vector<uint8_t> fuzz::PacketData(uint64_t lba, uint64_t count, uint32_t unitSize,
                                      uint32_t tag) {
    std::vector<uint8_t> data(size_t(count) * unitSize);
    for (uint64_t i = 0; i < count; ++i) FillUnit(&data[size_t(i) * unitSize], unitSize, lba + i, tag);
    return data;
}

void fuzz::Ledger::Record(uint64_t lba, uint64_t count, uint32_t unitSize, uint32_t tag,
                          uint8_t status0, uint8_t status1) {
    m_packets.push_back({lba, count, unitSize, tag, status0, status1});
}

// Whether unit i of the block is unit (lba - p.lba) of packet p, status
// byte included: the first two units of a packet carry its two status
// bytes, later units none (0); blocks of 1-byte units and units past the
// 128th have no status place.
bool fuzz::Ledger::Carries(const Packet& p, const ZavDataBlock& b, int64_t i) const {
    if (p.unitSize != b.dwSectorSize) return false;
    const uint64_t lba = uint64_t(b.qwLba) + uint64_t(i);
    const uint64_t k = lba - p.lba;  // position within the packet, wrapping as LBAs do
    if (k >= p.count) return false;
    if (!UnitMatches(b.bData + size_t(i) * b.dwSectorSize, b.dwSectorSize, lba, p.tag)) return false;
    if (b.dwSectorSize == 1 || i >= 128) return true;
    const uint8_t expected = k == 0 ? p.status0 : (k == 1 ? p.status1 : 0);
    return b.bStatus[i] == expected;
}

fuzz::Ledger::Tags fuzz::Ledger::CheckBlock(const ZavDataBlock& b) const {
    if (b.qwCount < 1) Fail("block at LBA %lld has %lld units", (long long)b.qwLba, (long long)b.qwCount);
    if (b.dwSectorSize < 1 || b.dwSectorSize > 65535)
        Fail("block at LBA %lld has unit size %u", (long long)b.qwLba, b.dwSectorSize);
    if (b.qwCount > int64_t(65536 / b.dwSectorSize))
        Fail("block at LBA %lld holds %lld units of %u bytes", (long long)b.qwLba,
             (long long)b.qwCount, b.dwSectorSize);
    if (b.dwSectorSize == 1)
        for (int i = 0; i < 128; ++i)
            if (b.bStatus[i] != 0) Fail("block of 1-byte units has status byte %d set", i);

    // Runs of units from one packet are the usual case: keep the packet that
    // matched the unit before and search again only when it stops matching.
    const bool distinct = b.dwSectorSize >= 8;  // contents tell packets apart
    uint32_t high = 0, low = UINT32_MAX;
    const Packet* current = nullptr;
    for (int64_t i = 0; i < b.qwCount; ++i) {
        if (current == nullptr || !Carries(*current, b, i)) {
            current = nullptr;
            for (const Packet& p : m_packets)
                if (Carries(p, b, i)) {
                    current = &p;
                    break;
                }
            if (current == nullptr)
                Fail("unit %lld of the block at LBA %lld (LBA %llu, %u bytes) is no unit any packet "
                     "carried",
                     (long long)i, (long long)b.qwLba, (unsigned long long)(uint64_t(b.qwLba) + uint64_t(i)),
                     b.dwSectorSize);
        }
        if (current->tag > high) high = current->tag;
        if (current->tag < low) low = current->tag;
    }
    return Tags{distinct, low, high};
}

void link_testing::StreamPeer::OpenSocket() {
    if (!m_stream.m_Socket.IsOpen()) m_stream.m_Socket.Open();
}

void link_testing::StreamPeer::Connect() {
    OpenSocket();
    Deliver(fuzz::EncodeAnnouncement("ZAV-FUZZ", "unit", "source", "disk"),
            fuzz::Address(fuzz::kUnitHost, fuzz::kUnitPort));
    if (!m_stream.ConnectToZAV(0)) fuzz::Fail("the announced unit cannot be connected");
}

void link_testing::StreamPeer::Deliver(const uint8_t* datagram, size_t length,
                                       const sys::SockAddrIn& from) {
    // The receive loop never hands on an empty datagram nor one longer than
    // its buffer.
    if (length == 0 || length > kReceiveBufferSize) return;
    std::vector<uint8_t> exact(datagram, datagram + length);
    try {
        m_stream.Dispatch(exact.data(), int(length), from);
    } catch (const std::bad_alloc&) {
        // As in the receive loop: the datagram is lost.
    }
}

void link_testing::StreamPeer::SuperviseOnce() {
    // With its run flag clear the supervision loop ends after one tick.
    m_stream.m_bSupervisorRun.store(false);
    m_stream.SuperviseLoop();
}
