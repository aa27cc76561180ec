// Platform-independent part of the UDP socket: the closing protocol.
#include "sys/udp.h"

#include "sys/native_udp.h"

namespace sys {

UdpSocket::~UdpSocket() { Close(); }

int UdpSocket::Open() {
    int error = 0;
    intptr_t s = native::OpenUdp(&error);
    if (s == kNone) return error;
    m_bClosing.store(false, std::memory_order_relaxed);
    m_native.store(s, std::memory_order_release);
    return 0;
}

// Registers a call inside the handle. A socket that was never opened
// reports 10038 (not a socket); one closed by Close reports 10004.
bool UdpSocket::Enter(intptr_t* handle) {
    m_nUsers.fetch_add(1, std::memory_order_acq_rel);
    *handle = m_native.load(std::memory_order_acquire);
    if (*handle != kNone) return true;
    Leave();
    return false;
}

void UdpSocket::Leave() { m_nUsers.fetch_sub(1, std::memory_order_acq_rel); }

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
    intptr_t s;
    if (!Enter(&s)) {
        *error = m_bClosing.load(std::memory_order_acquire) ? kWsaEintr : kWsaEnotsock;
        return -1;
    }
    int n = native::RecvFrom(s, buffer, length, from, error);
    // A receive that Close cut short: report it the way Windows does, whatever
    // the platform made of it (Wine says 10022, a POSIX shutdown reads as 0).
    if (m_bClosing.load(std::memory_order_acquire) && (n <= 0)) {
        *error = kWsaEintr;
        n = -1;
    }
    Leave();
    return n;
}

void UdpSocket::Close() {
    if (m_native.load(std::memory_order_acquire) == kNone) return;
    // Mark first, so a receive that fails from here on is known to be ours.
    m_bClosing.store(true, std::memory_order_release);
    intptr_t s = m_native.exchange(kNone, std::memory_order_acq_rel);
    if (s == kNone) return;
    native::WakeForClose(s);
    native::Release(s, m_nUsers);
}

}  // namespace sys
