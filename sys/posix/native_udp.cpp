// POSIX sockets behind the UDP service, with errno translated to the
// Windows Sockets numbers that the library's log lines show.
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "sys/native_udp.h"

namespace sys {
namespace {

int WsaFromErrno(int e) {
    switch (e) {
        case EINTR: return 10004;
        case EBADF: return 10009;
        case EACCES: return 10013;
        case EPERM: return 10013;
        case EFAULT: return 10014;
        case EINVAL: return 10022;
        case EMFILE: return 10024;
        case ENFILE: return 10024;
        case EAGAIN: return 10035;
        case EINPROGRESS: return 10036;
        case EALREADY: return 10037;
        case ENOTSOCK: return 10038;
        case EDESTADDRREQ: return 10039;
        case EMSGSIZE: return 10040;
        case EPROTOTYPE: return 10041;
        case ENOPROTOOPT: return 10042;
        case EPROTONOSUPPORT: return 10043;
        case ESOCKTNOSUPPORT: return 10044;
        case EOPNOTSUPP: return 10045;
        case EPFNOSUPPORT: return 10046;
        case EAFNOSUPPORT: return 10047;
        case EADDRINUSE: return 10048;
        case EADDRNOTAVAIL: return 10049;
        case ENETDOWN: return 10050;
        case ENETUNREACH: return 10051;
        case ENETRESET: return 10052;
        case ECONNABORTED: return 10053;
        case ECONNRESET: return 10054;
        case ENOBUFS: return 10055;
        case ENOMEM: return 10055;
        case EISCONN: return 10056;
        case ENOTCONN: return 10057;
        case ESHUTDOWN: return 10058;
        case ETIMEDOUT: return 10060;
        case ECONNREFUSED: return 10061;
        case EHOSTDOWN: return 10064;
        case EHOSTUNREACH: return 10065;
        default: return 10022;  // nothing closer in the Windows list
    }
}

int LastError() { return WsaFromErrno(errno); }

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
    n.sin_family = AF_INET;
    return n;
}

bool IsInterfaceBroadcast(uint32_t address) {
    if (address == kInaddrAny) return false;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return false;
    bool found = false;
    for (const ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next) {
        if ((i->ifa_flags & IFF_BROADCAST) == 0 || i->ifa_broadaddr == nullptr ||
            i->ifa_broadaddr->sa_family != AF_INET)
            continue;
        found = reinterpret_cast<const sockaddr_in*>(i->ifa_broadaddr)->sin_addr.s_addr == address;
    }
    ::freeifaddrs(list);
    return found;
}

}  // namespace

int NetStartup() { return 0; }
void NetCleanup() {}

namespace native {

intptr_t OpenUdp(int* error) {
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (s < 0) {
        *error = LastError();
        return -1;
    }
    return s;
}

int SetOption(intptr_t s, SockOpt opt, int32_t value) {
    int level, name;
    if (!Native(opt, &level, &name)) return 10042;
    int v = value;
    return ::setsockopt(int(s), level, name, &v, sizeof v) == 0 ? 0 : LastError();
}

int GetOption(intptr_t s, SockOpt opt, int32_t* value) {
    int level, name;
    if (!Native(opt, &level, &name)) return 10042;
    int v = 0;
    socklen_t len = sizeof v;
    if (::getsockopt(int(s), level, name, &v, &len) != 0) return LastError();
    *value = v;
    return 0;
}

int Bind(intptr_t s, const SockAddrIn& addr) {
    // Linux binds to a broadcast address of an interface as to its own
    // address; Windows takes only unicast addresses of its interfaces.
    if (IsInterfaceBroadcast(addr.sin_addr)) return kWsaEaddrnotavail;
    sockaddr_in n = ToNative(addr);
    return ::bind(int(s), reinterpret_cast<sockaddr*>(&n), sizeof n) == 0 ? 0 : LastError();
}

int SendTo(intptr_t s, const void* data, int length, const SockAddrIn& to) {
    // Windows refuses the wildcard address and port 0 as a destination with
    // 10049; Linux would say 10022 or deliver locally. Answer as Windows does.
    if (to.sin_addr == 0 || to.sin_port == 0) return kWsaEaddrnotavail;
    sockaddr_in n = ToNative(to);
    ssize_t r;
    do {
        r = ::sendto(int(s), data, size_t(length), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&n),
                     sizeof n);
    } while (r < 0 && errno == EINTR);
    return r < 0 ? LastError() : 0;
}

int RecvFrom(intptr_t s, void* buffer, int length, SockAddrIn* from, int* error, bool wait) {
    sockaddr_in n{};
    socklen_t len = sizeof n;
    ssize_t r;
    do {
        // MSG_TRUNC makes the call return the datagram's real length, so a
        // datagram longer than the buffer is reported as Windows does
        // (10040) instead of arriving cut short.
        r = ::recvfrom(int(s), buffer, size_t(length), MSG_TRUNC | (wait ? 0 : MSG_DONTWAIT),
                       reinterpret_cast<sockaddr*>(&n),
                       &len);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
        *error = LastError();
        return -1;
    }
    std::memcpy(from, &n, sizeof *from);
    if (r > length) {
        *error = kWsaEmsgsize;
        return -1;
    }
    return int(r);
}

void Wake(intptr_t s) { ::shutdown(int(s), SHUT_RDWR); }

void Release(intptr_t s) { ::close(int(s)); }

}  // namespace native

uint16_t HostToNet16(uint16_t v) { return htons(v); }
uint16_t NetToHost16(uint16_t v) { return ntohs(v); }

uint32_t InetAddr(const char* text) {
    in_addr a{};
    // inet_aton accepts the same forms as Windows inet_addr (a.b.c.d, a.b.c,
    // a.b, a, with octal and hex parts).
    if (::inet_aton(text, &a) == 0) return kInaddrNone;
    return a.s_addr;
}

void InetNtoa(uint32_t addr, char* out, unsigned size) {
    in_addr a{};
    a.s_addr = addr;
    if (::inet_ntop(AF_INET, &a, out, socklen_t(size)) == nullptr && size > 0) out[0] = 0;
}

}  // namespace sys
