// A plain UDP socket for the test fixtures, independent of the library's
// own socket layer (which is under test).
#pragma once

#include <cstddef>
#include <cstdint>

namespace zavtest {

uint32_t Ipv4(const char* dotted);  // network order

class TestSocket {
public:
    TestSocket();
    ~TestSocket();
    TestSocket(const TestSocket&) = delete;
    TestSocket& operator=(const TestSocket&) = delete;

    // Binds ip:port (ip in network order); reuse allows several sockets on
    // one port (units on their own addresses plus a broadcast listener).
    // Returns false and keeps the error in LastError().
    bool Bind(uint32_t ip, uint16_t port, bool reuse);
    bool SendTo(const void* data, size_t length, uint32_t ip, uint16_t port);
    // Bytes received, or -1 on time-out or error.
    int Receive(uint8_t* buffer, size_t capacity, uint32_t* fromIp, uint16_t* fromPort,
                int timeoutMs);
    void Close();
    int LastError() const { return m_nError; }

private:
    intptr_t m_s;
    int m_nError = 0;
};

}  // namespace zavtest
