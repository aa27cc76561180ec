// Scripted unit and discovery responder.
#include "tests/support/test_unit.h"

#include <gtest/gtest.h>

#include "api/ZavAPI.h"
#include "api/global.h"
#include "link/stream.h"

namespace zavtest {

// Plays scripted units and a discovery responder against the library over local UDP. Each TestUnit
// runs a thread that receives datagrams, records them under m_mutex, wakes waiting tests and
// passes each datagram to the optional responder. DiscoveryResponder listens on a thread of its
// own and, for a matching request, has every unit send its announcement from that unit's own
// socket. Both destructors clear m_bRun and join, which the 20 ms receive time-out keeps short.
TestUnit::TestUnit(const char* address, uint16_t port) : m_addr(Ipv4(address)) {
    if (!m_socket.Bind(m_addr, port))
        ADD_FAILURE() << "test unit cannot bind " << address << ":" << port << ", error "
                      << m_socket.LastError();
    m_thread = std::thread([this] { Run(); });
}

TestUnit::~TestUnit() {
    m_bRun = false;
    m_thread.join();
}

uint16_t TestUnit::LibraryPort() { return TheZavDataStrm().LocalPort(); }

void TestUnit::Send(const Bytes& datagram) {
    m_socket.SendTo(datagram.data(), datagram.size(), Ipv4("127.0.0.1"), LibraryPort());
}

int64_t TestUnit::WaitListed(const Bytes& announcement, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    Send(announcement);
    int sent = 1;
    while (std::chrono::steady_clock::now() < deadline) {
        // The log line comes before the table entry, so look at the table.
        const int64_t n = GetNumberOfZAVs();
        for (int64_t i = 0; i < n; ++i) {
            sys::SockAddrIn a{};
            if (TheZavDataStrm().Devices().GetAddress(uint32_t(i), &a) && a.sin_addr == m_addr)
                return i;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (++sent % 100 == 0) Send(announcement);  // in case the first one was lost
    }
    return -1;
}

bool TestUnit::AnnounceAndConnect(const Bytes& announcement) {
    const int64_t index = WaitListed(announcement);
    // The -1 of a failed wait stops here and is never cast to an unsigned index.
    return index >= 0 && ConnectToZAV(uint32_t(index)) == 1;
}

void TestUnit::SendFromOtherPort(const Bytes& datagram, uint16_t port) {
    UnitSocket other;
    other.Bind(m_addr, port);
    other.SendTo(datagram.data(), datagram.size(), Ipv4("127.0.0.1"), LibraryPort());
}

void TestUnit::SetResponder(Responder r) {
    std::lock_guard<std::mutex> g(m_mutex);
    m_responder = std::move(r);
}

void TestUnit::Run() {
    uint8_t buffer[2048];
    while (m_bRun) {
        uint16_t port = 0;
        int n = m_socket.Receive(buffer, sizeof buffer, nullptr, &port, 20);
        if (n < 0) continue;
        Datagram d{Bytes(buffer, buffer + n), std::chrono::steady_clock::now(), port};
        // Copied under the lock but called after it is released, so a responder may itself use
        // Received, Clear or SetResponder without deadlock. The datagram is already recorded by
        // then, so a waiting test can wake before the reply goes out.
        Responder responder;
        {
            std::lock_guard<std::mutex> g(m_mutex);
            m_received.push_back(d);
            responder = m_responder;
        }
        m_cv.notify_all();
        if (responder) responder(*this, d);
    }
}

std::vector<Datagram> TestUnit::Received() {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_received;
}

std::vector<Datagram> TestUnit::ReceivedStrm(uint8_t cmd) {
    std::vector<Datagram> out;
    for (auto& d : Received())
        if (d.IsStrm() && d.Cmd() == cmd) out.push_back(d);
    return out;
}

void TestUnit::Clear() {
    std::lock_guard<std::mutex> g(m_mutex);
    m_received.clear();
}

// pred runs on the live list with m_mutex held, so it must not call Received or other methods that
// take the lock.
bool TestUnit::WaitUntil(const std::function<bool(const std::vector<Datagram>&)>& pred,
                         int timeoutMs) {
    std::unique_lock<std::mutex> g(m_mutex);
    return m_cv.wait_for(g, std::chrono::milliseconds(timeoutMs),
                         [&] { return pred(m_received); });
}

bool TestUnit::WaitForCount(uint8_t cmd, size_t n, int timeoutMs) {
    return WaitUntil(
        [&](const std::vector<Datagram>& all) {
            size_t c = 0;
            for (auto& d : all) c += (d.IsStrm() && d.Cmd() == cmd) ? 1 : 0;
            return c >= n;
        },
        timeoutMs);
}

DiscoveryResponder::DiscoveryResponder(std::vector<Entry> units) : m_units(std::move(units)) {
    m_socket.Bind(0, 52293);
    m_thread = std::thread([this] {
        uint8_t buffer[2048];
        while (m_bRun) {
            uint32_t ip = 0;
            uint16_t port = 0;
            int n = m_socket.Receive(buffer, sizeof buffer, &ip, &port, 20);
            if (n < 5 || buffer[0] != peer::kProtocol || buffer[4] != peer::type::kDiscoverService) continue;
            // Inside the private network a broadcast may arrive from 0.0.0.0.
            for (auto& e : m_units) e.unit->Send(e.announcement);
        }
    });
}

DiscoveryResponder::~DiscoveryResponder() {
    m_bRun = false;
    m_thread.join();
}

}  // namespace zavtest
