// Unit socket, direct or through the native relay.
//
// Relay messages (one datagram each, integers little-endian, addresses in
// network order as 4 raw bytes):
//   to relay:   'B' ip port           bind a unit socket (reply 'b' ip port ok)
//               'S' ip port dstIp dstPort payload   send from that socket
//   from relay: 'R' ip port fromIp fromPort payload  the unit socket received
#include "tests/support/unit_socket.h"

#ifdef _WIN32
#include <windows.h>
#endif

#include <cstdlib>
#include <cstring>
#include <vector>

namespace zavtest {
namespace {

uint16_t RelayPort() {
    const char* v = std::getenv("ZAV_UNIT_RELAY");
    return v != nullptr ? uint16_t(std::atoi(v)) : 0;
}

void Put16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

}  // namespace

bool UnderWine() {
#ifdef _WIN32
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
    return false;
#endif
}

bool UnitsHaveOwnAddresses() { return !UnderWine() || RelayPort() != 0; }

UnitSocket::UnitSocket() : m_relayPort(RelayPort()) {
    if (m_relayPort != 0) m_socket.Bind(Ipv4("127.0.0.1"), 0, false);
}

UnitSocket::~UnitSocket() = default;

bool UnitSocket::Bind(uint32_t ip, uint16_t port) {
    m_ip = ip;
    m_port = port;
    if (m_relayPort == 0) return m_socket.Bind(ip, port, true);
    uint8_t msg[7] = {'B'};
    std::memcpy(msg + 1, &ip, 4);
    Put16(msg + 5, port);
    for (int attempt = 0; attempt < 3; ++attempt) {
        m_socket.SendTo(msg, sizeof msg, Ipv4("127.0.0.1"), m_relayPort);
        uint8_t reply[16];
        if (m_socket.Receive(reply, sizeof reply, nullptr, nullptr, 1000) == 8 && reply[0] == 'b')
            return reply[7] == 1;
    }
    return false;
}

bool UnitSocket::SendTo(const void* data, size_t length, uint32_t ip, uint16_t port) {
    if (m_relayPort == 0) return m_socket.SendTo(data, length, ip, port);
    std::vector<uint8_t> msg(13 + length);
    msg[0] = 'S';
    std::memcpy(&msg[1], &m_ip, 4);
    Put16(&msg[5], m_port);
    std::memcpy(&msg[7], &ip, 4);
    Put16(&msg[11], port);
    if (length != 0) std::memcpy(&msg[13], data, length);
    return m_socket.SendTo(msg.data(), msg.size(), Ipv4("127.0.0.1"), m_relayPort);
}

int UnitSocket::Receive(uint8_t* buffer, size_t capacity, uint32_t* fromIp, uint16_t* fromPort,
                        int timeoutMs) {
    if (m_relayPort == 0) return m_socket.Receive(buffer, capacity, fromIp, fromPort, timeoutMs);
    std::vector<uint8_t> msg(capacity + 13);
    int n = m_socket.Receive(msg.data(), msg.size(), nullptr, nullptr, timeoutMs);
    if (n < 13 || msg[0] != 'R') return -1;
    if (fromIp != nullptr) std::memcpy(fromIp, &msg[7], 4);
    if (fromPort != nullptr) *fromPort = Get16(&msg[11]);
    std::memcpy(buffer, &msg[13], size_t(n - 13));
    return n - 13;
}

int UnitSocket::LastError() const { return m_socket.LastError(); }

}  // namespace zavtest
