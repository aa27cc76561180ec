// Windows Sockets behind the UDP service.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>

#include <cstring>

#include "sys/native_udp.h"

namespace sys {
namespace {

bool Native(SockOpt opt, int* level, int* name) {
    *level = SOL_SOCKET;
    switch (opt) {
        case SockOpt::ReceiveBuffer: *name = SO_RCVBUF; return true;
        case SockOpt::Broadcast: *name = SO_BROADCAST; return true;
    }
    return false;
}

sockaddr_in ToNative(const SockAddrIn& a) {
    sockaddr_in n{};
    std::memcpy(&n, &a, sizeof n);
    return n;
}

}  // namespace

int NetStartup() {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
}

void NetCleanup() { WSACleanup(); }

namespace native {

intptr_t OpenUdp(int* error) {
    // Not inherited by processes the host starts, as SOCK_CLOEXEC on POSIX.
    SOCKET s = ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0,
                            WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
        *error = WSAGetLastError();
        return -1;
    }
    // An ICMP port-unreachable for an earlier datagram (a unit that went
    // away) would otherwise fail the next receive with WSAECONNRESET, as if
    // the socket were broken; a datagram socket has no connection to reset.
    // Where the system does not know the control, nothing is lost.
    BOOL report = FALSE;
    DWORD returned = 0;
    ::WSAIoctl(s, SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned, nullptr, nullptr);
    return intptr_t(s);
}

int SetOption(intptr_t s, SockOpt opt, int32_t value) {
    int level, name;
    if (!Native(opt, &level, &name)) return WSAENOPROTOOPT;
    int v = value;
    return ::setsockopt(SOCKET(s), level, name, reinterpret_cast<const char*>(&v), sizeof v) == 0
               ? 0
               : WSAGetLastError();
}

int GetOption(intptr_t s, SockOpt opt, int32_t* value) {
    int level, name;
    if (!Native(opt, &level, &name)) return WSAENOPROTOOPT;
    int v = 0;
    int len = sizeof v;
    if (::getsockopt(SOCKET(s), level, name, reinterpret_cast<char*>(&v), &len) != 0)
        return WSAGetLastError();
    *value = v;
    return 0;
}

int Bind(intptr_t s, const SockAddrIn& addr) {
    sockaddr_in n = ToNative(addr);
    return ::bind(SOCKET(s), reinterpret_cast<sockaddr*>(&n), sizeof n) == 0 ? 0
                                                                               : WSAGetLastError();
}

int SendTo(intptr_t s, const void* data, int length, const SockAddrIn& to) {
    // Windows refuses these destinations with 10049; Wine passes them on to
    // its host. Answer as Windows does.
    if (to.sin_addr == 0 || to.sin_port == 0) return WSAEADDRNOTAVAIL;
    sockaddr_in n = ToNative(to);
    int r = ::sendto(SOCKET(s), static_cast<const char*>(data), length, 0,
                     reinterpret_cast<sockaddr*>(&n), sizeof n);
    return r == SOCKET_ERROR ? WSAGetLastError() : 0;
}

int RecvFrom(intptr_t s, void* buffer, int length, SockAddrIn* from, int* error, bool wait) {
    if (!wait) {
        *error = kWsaEopnotsupp;
        return -1;
    }
    sockaddr_in n{};
    int len = sizeof n;
    int r = ::recvfrom(SOCKET(s), static_cast<char*>(buffer), length, 0,
                       reinterpret_cast<sockaddr*>(&n), &len);
    if (r == SOCKET_ERROR) {
        *error = WSAGetLastError();
        return -1;
    }
    std::memcpy(from, &n, sizeof *from);
    return r;
}

// closesocket would wake a blocked receive too, but it frees the handle
// number at once, and a call just on its way into the socket would then use
// whatever the host opens next under that number. A datagram to our own
// address wakes the receive and leaves the handle ours; the receive then
// reports the interruption (see UdpSocket::RecvFrom).
void Wake(intptr_t s) {
    sockaddr_in self{};
    int len = sizeof self;
    if (::getsockname(SOCKET(s), reinterpret_cast<sockaddr*>(&self), &len) != 0 ||
        self.sin_port == 0)
        return;  // never bound: no receive can be waiting
    if (self.sin_addr.s_addr == htonl(INADDR_ANY)) self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const char byte = 0;
    ::sendto(SOCKET(s), &byte, 1, 0, reinterpret_cast<sockaddr*>(&self), sizeof self);
}

void Release(intptr_t s) { ::closesocket(SOCKET(s)); }

}  // namespace native

uint16_t HostToNet16(uint16_t v) { return htons(v); }
uint16_t NetToHost16(uint16_t v) { return ntohs(v); }

uint32_t InetAddr(const char* text) { return ::inet_addr(text); }

void InetNtoa(uint32_t addr, char* out, unsigned size) {
    in_addr a{};
    a.s_addr = addr;
    const char* t = ::inet_ntoa(a);
    if (size == 0) return;
    std::strncpy(out, t != nullptr ? t : "", size - 1);
    out[size - 1] = 0;
}

}  // namespace sys
