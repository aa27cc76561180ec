// A scripted unit on loopback: a UDP peer on <address>:52293 that records
// every datagram it receives (bytes, arrival time) and sends what a test
// gives it to the library's port. An optional responder runs on the
// unit's receive thread for each datagram, to answer like a real unit.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/test_socket.h"
#include "tests/support/unit_socket.h"
#include "tests/support/unit_packets.h"

namespace zavtest {

struct Datagram {
    Bytes bytes;
    std::chrono::steady_clock::time_point at;
    uint16_t fromPort = 0;
    bool IsStrm() const {
        return bytes.size() >= peer::kRecordEnd && bytes[4] == peer::type::kStrmDrv;
    }
    // The record of the datagram (bytes it lacks read as 0).
    peer::Record Record() const { return peer::DecodeRecord(bytes.data(), bytes.size()); }
    uint8_t Cmd() const { return Record().cmd; }
    uint16_t Flags() const { return Record().flags; }
    int64_t Lba() const { return Record().lba; }
    int64_t Count() const { return Record().count; }
};

class TestUnit {
public:
    using Responder = std::function<void(TestUnit&, const Datagram&)>;

    explicit TestUnit(const char* address, uint16_t port = 52293);
    ~TestUnit();

    uint32_t Address() const { return m_addr; }
    // Port of the library's socket (from the stream object).
    static uint16_t LibraryPort();

    void Send(const Bytes& datagram);
    // Announces the unit (if not listed yet, or always when `again`), waits
    // until the device table lists its address and returns its index, or
    // -1 after timeoutMs.
    int64_t WaitListed(const Bytes& announcement, int timeoutMs = 3000);
    // WaitListed, then ConnectToZAV on that index; false if either failed.
    bool AnnounceAndConnect(const Bytes& announcement);
    void SendFromOtherPort(const Bytes& datagram, uint16_t port);
    void SetResponder(Responder r);

    std::vector<Datagram> Received();
    std::vector<Datagram> ReceivedStrm(uint8_t cmd);  // type-6 datagrams with that bCmd
    void Clear();
    // Waits until pred holds for the datagrams received so far.
    bool WaitUntil(const std::function<bool(const std::vector<Datagram>&)>& pred,
                   int timeoutMs = 3000);
    bool WaitForCount(uint8_t cmd, size_t n, int timeoutMs = 3000);

private:
    void Run();

    uint32_t m_addr;
    UnitSocket m_socket;
    std::atomic<bool> m_bRun{true};
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<Datagram> m_received;
    Responder m_responder;
    std::thread m_thread;
};

// Answers discovery broadcasts for a set of units: each sends its
// announcement to the sender, as a real unit does.
class DiscoveryResponder {
public:
    struct Entry {
        TestUnit* unit;
        Bytes announcement;
    };
    explicit DiscoveryResponder(std::vector<Entry> units);
    ~DiscoveryResponder();

private:
    UnitSocket m_socket;
    std::vector<Entry> m_units;
    std::atomic<bool> m_bRun{true};
    std::thread m_thread;
};

}  // namespace zavtest
