// The socket a scripted unit uses. Natively it is a plain socket bound to
// the unit's own loopback address. Under Wine a Winsock socket bound to
// 127.0.0.x sends from 127.0.0.1 (Wine binds such sockets to every address
// and to the interface), which would make every unit the same unit; there
// the unit's socket lives in a native relay process (unit_relay) and this
// class talks to it over a control socket. ZAV_UNIT_RELAY names its port.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "tests/support/test_socket.h"

namespace zavtest {

// Whether this Windows program runs under Wine.
bool UnderWine();
// Whether units can have addresses of their own in this process.
bool UnitsHaveOwnAddresses();

class UnitSocket {
public:
    UnitSocket();
    ~UnitSocket();
    bool Bind(uint32_t ip, uint16_t port);  // always with address reuse
    bool SendTo(const void* data, size_t length, uint32_t ip, uint16_t port);
    int Receive(uint8_t* buffer, size_t capacity, uint32_t* fromIp, uint16_t* fromPort,
                int timeoutMs);
    int LastError() const;

private:
    TestSocket m_socket;  // the unit's socket, or the control socket to the relay
    uint16_t m_relayPort = 0;
    uint32_t m_ip = 0;
    uint16_t m_port = 0;
};

}  // namespace zavtest
