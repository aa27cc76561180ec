// An IPv4 socket address as the system lays it out, and the few constants
// that name addresses; plain data, shared by the socket service and by code
// that only passes addresses on.
#pragma once

#include <cstdint>

namespace sys {

// Same 16 bytes as the system's sockaddr_in on Windows and Linux: family,
// port in network byte order, IPv4 address in network byte order, padding.
struct SockAddrIn {
    uint16_t sin_family;
    uint16_t sin_port;
    uint32_t sin_addr;
    uint8_t sin_zero[8];
};
static_assert(sizeof(SockAddrIn) == 16);

constexpr uint16_t kAfInet = 2;
constexpr uint32_t kInaddrAny = 0;
constexpr uint32_t kInaddrBroadcast = 0xFFFFFFFFu;
constexpr uint32_t kInaddrNone = 0xFFFFFFFFu;

}  // namespace sys
