// UDP socket service: one IPv4 datagram socket that reports every failure as
// a Windows Sockets error number on every platform, so log lines read alike.
#pragma once

#include <atomic>
#include <cstdint>

#include "sys/net_addr.h"

namespace sys {

// Windows Sockets error numbers that the library itself reports or tests for.
constexpr int kWsaEintr = 10004;
constexpr int kWsaEwouldblock = 10035;
constexpr int kWsaEopnotsupp = 10045;
constexpr int kWsaEinval = 10022;
constexpr int kWsaEnotsock = 10038;
constexpr int kWsaEmsgsize = 10040;
constexpr int kWsaEaddrinuse = 10048;
constexpr int kWsaEaddrnotavail = 10049;

// Starts and releases the socket layer (WSAStartup 2.2 / WSACleanup).
// NetStartup returns 0 or the error number the start reported.
int NetStartup();
void NetCleanup();

uint16_t HostToNet16(uint16_t v);
uint16_t NetToHost16(uint16_t v);
// Dotted-decimal text to a network-order address; kInaddrNone if it does not convert.
uint32_t InetAddr(const char* text);
// Network-order address to dotted-decimal text in out (at least 16 bytes).
void InetNtoa(uint32_t addr, char* out, unsigned size);

enum class SockOpt { ReceiveBuffer, Broadcast };

// The socket handle can be closed by one thread while others send or receive
// on it. Close withdraws the handle, so no new call reaches it; wakes a
// blocked receive without freeing the handle; waits until no call is inside
// it; and only then releases it, so a call never reaches a handle number
// that the system has already given to someone else. Every receive that
// returns once Close has begun reports 10004, the number Windows gives for a
// receive interrupted by closesocket, also when it carries a datagram.
class UdpSocket {
public:
    UdpSocket() = default;
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;
    ~UdpSocket();

    int Open();  // 0 or error number
    int SetOption(SockOpt opt, int32_t value);
    int GetOption(SockOpt opt, int32_t* value);
    int Bind(const SockAddrIn& addr);
    // 0 when the whole datagram was sent, else the error number.
    int SendTo(const void* data, int length, const SockAddrIn& to);
    // Bytes received (0 for an empty datagram) or -1 with *error set. A
    // datagram longer than the buffer fails with 10040 and is discarded.
    int RecvFrom(void* buffer, int length, SockAddrIn* from, int* error);
    // Only a datagram already queued: kWsaEwouldblock when there is none,
    // kWsaEopnotsupp where looking costs a call of its own (Windows).
    int PollRecvFrom(void* buffer, int length, SockAddrIn* from, int* error);
    void Close();
    bool IsOpen() const { return m_native.load() != kNone; }
    // The system's handle, -1 when closed; for tests of its attributes.
    intptr_t NativeHandle() const { return m_native.load(); }

private:
    static constexpr intptr_t kNone = -1;
    int Receive(void* buffer, int length, SockAddrIn* from, int* error, bool wait);
    bool Enter(intptr_t* handle);
    void Leave();

    // Sequentially consistent: Enter's increment of m_nUsers and its load of
    // m_native, against Close's exchange of m_native and its load of
    // m_nUsers, must not be reordered (each side stores, then loads what the
    // other stores), or both could miss the other.
    std::atomic<intptr_t> m_native{kNone};
    std::atomic<int> m_nUsers{0};
    std::atomic<bool> m_bClosing{false};
};

}  // namespace sys
