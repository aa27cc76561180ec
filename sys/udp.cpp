// Platform-independent part of the UDP socket: the closing protocol.
#include "sys/udp.h"

#include <cstring>

#include "sys/clock.h"
#include "sys/native_udp.h"
#include "sys/thread.h"

namespace sys {

namespace {
// How often a wake-up is repeated while a call stays inside, and when the
// handle is released anyway, so a Close can never hang on a call that no
// wake-up reaches (a datagram lost on Windows; on POSIX shutdown always
// works).
constexpr int64_t kRewakeMs = 50;
constexpr int64_t kReleaseAnywayMs = 3000;

bool IsMulticast(uint32_t netOrder) {
    uint8_t first;  // 224.0.0.0/4
    std::memcpy(&first, &netOrder, 1);
    return (first >> 4) == 0xE;
}
}  // namespace

UdpSocket::~UdpSocket() { Close(); }

int UdpSocket::Open() {
    int error = 0;
    intptr_t s = native::OpenUdp(&error);
    if (s == kNone) return error;
    m_bClosing.store(false);
    m_native.store(s);
    return 0;
}

// Registers a call inside the handle. A socket that was never opened
// reports 10038 (not a socket); one closed by Close reports 10004.
bool UdpSocket::Enter(intptr_t* handle) {
    m_nUsers.fetch_add(1);
    *handle = m_native.load();
    if (*handle != kNone) return true;
    Leave();
    return false;
}

void UdpSocket::Leave() { m_nUsers.fetch_sub(1); }

int UdpSocket::SetOption(SockOpt opt, int32_t value) {
    intptr_t s;
    if (!Enter(&s)) return kWsaEnotsock;
    int r = native::SetOption(s, opt, value);
    Leave();
    return r;
}

int UdpSocket::GetOption(SockOpt opt, int32_t* value) {
    intptr_t s;
    if (!Enter(&s)) return kWsaEnotsock;
    int r = native::GetOption(s, opt, value);
    Leave();
    return r;
}

int UdpSocket::Bind(const SockAddrIn& addr) {
    // Windows binds only to a unicast address of its own (Linux also takes
    // broadcast and multicast addresses, Wine anything): answer as Windows.
    if (addr.sin_addr == kInaddrBroadcast || IsMulticast(addr.sin_addr)) return kWsaEaddrnotavail;
    intptr_t s;
    if (!Enter(&s)) return kWsaEnotsock;
    int r = native::Bind(s, addr);
    Leave();
    return r;
}

int UdpSocket::SendTo(const void* data, int length, const SockAddrIn& to) {
    intptr_t s;
    if (!Enter(&s)) return kWsaEnotsock;
    int r = native::SendTo(s, data, length, to);
    Leave();
    return r;
}

int UdpSocket::RecvFrom(void* buffer, int length, SockAddrIn* from, int* error) {
    return Receive(buffer, length, from, error, true);
}

int UdpSocket::PollRecvFrom(void* buffer, int length, SockAddrIn* from, int* error) {
    return Receive(buffer, length, from, error, false);
}

int UdpSocket::Receive(void* buffer, int length, SockAddrIn* from, int* error, bool wait) {
    intptr_t s;
    if (!Enter(&s)) {
        *error = m_bClosing.load() ? kWsaEintr : kWsaEnotsock;
        return -1;
    }
    int n = native::RecvFrom(s, buffer, length, from, error, wait);
    // Whatever a receive returns once Close has begun is the interruption,
    // however the platform ended it (Wine says 10022, a POSIX shutdown reads
    // as 0, the wake-up or a datagram still queued arrives as data): nothing
    // received then is handed on.
    if (m_bClosing.load()) {
        *error = kWsaEintr;
        n = -1;
    }
    Leave();
    return n;
}

void UdpSocket::Close() {
    if (m_native.load() == kNone) return;
    // Mark first, so a receive that returns from here on is known to be ours.
    m_bClosing.store(true);
    intptr_t s = m_native.exchange(kNone);
    if (s == kNone) return;
    native::Wake(s);
    int64_t start = SystemTimeMs();
    int64_t lastWake = start;
    // At process exit on Windows the system has ended the other threads,
    // maybe inside a call: their count never drops, and nobody else runs.
    while (m_nUsers.load() != 0 && !OtherThreadsEnded()) {
        const int64_t now = SystemTimeMs();
        if (now < lastWake) start = lastWake = now;  // the clock was set back
        if (now - start >= kReleaseAnywayMs) break;
        if (now - lastWake >= kRewakeMs) {
            native::Wake(s);
            lastWake = now;
        }
        Sleep(1);
    }
    native::Release(s);
}

}  // namespace sys
