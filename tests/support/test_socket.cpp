// Test socket on Winsock or POSIX sockets.
#include "tests/support/test_socket.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
using SockLen = int;
// Wraps one IPv4 UDP socket for Winsock and POSIX behind the same calls. The constructor opens it
// with broadcast allowed, Bind gives it a local address, and SendTo and Receive move single
// datagrams; IP addresses stay in network order throughout, while ports are converted from and to
// host order. A failed bind, sendto or recvfrom leaves its system error code in m_nError, which
// later successes do not reset.
static int LastNetError() { return WSAGetLastError(); }
static void CloseNative(intptr_t s) { closesocket(SOCKET(s)); }
#else
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
using SockLen = socklen_t;
static int LastNetError() { return errno; }
static void CloseNative(intptr_t s) { close(int(s)); }
#endif

#include <cstring>

namespace zavtest {

uint32_t Ipv4(const char* dotted) {
    in_addr a{};
    inet_pton(AF_INET, dotted, &a);
    return a.s_addr;
}

TestSocket::TestSocket() {
#ifdef _WIN32
    // Winsock needs starting before the first socket call; the destructor closes the socket and
    // then undoes this with WSACleanup.
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
#endif
    m_s = intptr_t(::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
    int one = 1;
    // Without SO_BROADCAST the system refuses sends to a broadcast address.
    setsockopt(decltype(::socket(0, 0, 0))(m_s), SOL_SOCKET, SO_BROADCAST,
               reinterpret_cast<const char*>(&one), sizeof one);
}

TestSocket::~TestSocket() {
    Close();
#ifdef _WIN32
    WSACleanup();
#endif
}

bool TestSocket::Bind(uint32_t ip, uint16_t port, bool reuse) {
    auto s = decltype(::socket(0, 0, 0))(m_s);
    int one = 1;
    // The option has to be set before bind to affect it.
    if (reuse)
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = ip;
    a.sin_port = htons(port);
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        m_nError = LastNetError();
        return false;
    }
    return true;
}

bool TestSocket::SendTo(const void* data, size_t length, uint32_t ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = ip;
    a.sin_port = htons(port);
    auto r = ::sendto(decltype(::socket(0, 0, 0))(m_s), static_cast<const char*>(data),
                      int(length), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    if (r < 0) m_nError = LastNetError();
    return r == decltype(r)(length);
}

int TestSocket::Receive(uint8_t* buffer, size_t capacity, uint32_t* fromIp, uint16_t* fromPort,
                        int timeoutMs) {
    auto s = decltype(::socket(0, 0, 0))(m_s);
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    // Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 us.
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    // A time-out (0) and a select error (negative) both end here, leaving m_nError as it was.
    if (select(int(s) + 1, &set, nullptr, nullptr, &tv) <= 0) return -1;
    sockaddr_in a{};
    SockLen len = sizeof a;
    auto r = ::recvfrom(s, reinterpret_cast<char*>(buffer), int(capacity), 0,
                        reinterpret_cast<sockaddr*>(&a), &len);
    if (r < 0) {
        m_nError = LastNetError();
        return -1;
    }
    if (fromIp != nullptr) *fromIp = a.sin_addr.s_addr;
    if (fromPort != nullptr) *fromPort = ntohs(a.sin_port);
    return int(r);
}

void TestSocket::Close() {
    if (m_s != -1) CloseNative(m_s);
    // Marks the socket closed, so the destructor's Close after an explicit one does nothing.
    m_s = -1;
}

}  // namespace zavtest
