// The library's UDP socket on loopback: closing it while other threads are
// inside, and the addresses it refuses to bind.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "sys/udp.h"
#include "tests/support/test_socket.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#endif

using namespace std::chrono_literals;
using zavtest::Ipv4;
using zavtest::TestSocket;

namespace {

constexpr uint16_t kPort = 52270;

sys::SockAddrIn Address(const char* dotted, uint16_t port) {
    sys::SockAddrIn a{};
    a.sin_family = sys::kAfInet;
    a.sin_addr = Ipv4(dotted);
    a.sin_port = sys::HostToNet16(port);
    return a;
}

class Udp : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(sys::NetStartup(), 0); }
    void TearDown() override {
        socket.Close();
        sys::NetCleanup();
    }
    void OpenBound(const char* dotted) {
        ASSERT_EQ(socket.Open(), 0);
        ASSERT_EQ(socket.Bind(Address(dotted, kPort)), 0);
    }
    sys::UdpSocket socket;
};

struct Received {
    int n = 0;
    int error = 0;
};

Received ReceiveOnce(sys::UdpSocket& s) {
    Received r;
    uint8_t buffer[1600];
    sys::SockAddrIn from{};
    r.n = s.RecvFrom(buffer, int(sizeof buffer), &from, &r.error);
    return r;
}

// Receives once on another thread; the future holds the result.
std::future<Received> ReceiveAsync(sys::UdpSocket& s) {
    return std::async(std::launch::async, [&s] { return ReceiveOnce(s); });
}

// Close with the receive blocked, bound to every address and to one, many
// times: the receive always ends as interrupted and Close never hangs.
TEST_F(Udp, CloseReleasesABlockedReceive) {
    for (const char* bound : {"0.0.0.0", "127.0.0.1"}) {
        for (int round = 0; round < 10; ++round) {
            SCOPED_TRACE(testing::Message() << bound << " round " << round);
            OpenBound(bound);
            std::future<Received> r = ReceiveAsync(socket);
            std::this_thread::sleep_for(20ms);  // let it block
            const auto t0 = std::chrono::steady_clock::now();
            socket.Close();
            EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
            ASSERT_EQ(r.wait_for(10s), std::future_status::ready);
            const Received got = r.get();
            EXPECT_EQ(got.n, -1);
            EXPECT_EQ(got.error, sys::kWsaEintr);
            EXPECT_FALSE(socket.IsOpen());
            // Calls after Close fail at once, without reaching any handle.
            uint8_t b[4];
            sys::SockAddrIn from{};
            int error = 0;
            EXPECT_EQ(socket.RecvFrom(b, 4, &from, &error), -1);
            EXPECT_EQ(error, sys::kWsaEintr);
            EXPECT_EQ(socket.SendTo(b, 1, Address("127.0.0.1", 9)), sys::kWsaEnotsock);
        }
    }
}

// While datagrams pour in, the receiving thread is often between its check
// of the handle and the receive call when Close runs. Sockets the host
// opens right after each Close (which may get the freed handle number)
// must never be read by that thread, and Close must never wait long.
TEST_F(Udp, HostSocketsOpenedAfterCloseAreNeverRead) {
    TestSocket flooder;
    ASSERT_TRUE(flooder.Bind(Ipv4("127.0.0.1"), 0, false));
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        OpenBound("127.0.0.1");
        std::atomic<bool> receiving{true};
        std::atomic<bool> flood{true};
        std::thread reader([&] {
            uint8_t buffer[1600];
            sys::SockAddrIn from{};
            int error = 0;
            while (socket.RecvFrom(buffer, int(sizeof buffer), &from, &error) >= 0 ||
                   error != sys::kWsaEintr) {
            }
            receiving = false;
        });
        std::thread sender([&] {
            const uint8_t d[32] = {1};
            for (int i = 0; i < 200000 && flood; ++i) flooder.SendTo(d, sizeof d, Ipv4("127.0.0.1"), kPort);
        });
        std::this_thread::sleep_for(5ms);
        const auto t0 = std::chrono::steady_clock::now();
        socket.Close();
        std::vector<std::unique_ptr<TestSocket>> host;
        for (int i = 0; i < 4; ++i) {
            host.push_back(std::make_unique<TestSocket>());
            ASSERT_TRUE(host.back()->Bind(Ipv4("127.0.0.1"), uint16_t(kPort + 1 + i), false));
        }
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
        for (int i = 0; i < 4; ++i) {
            const uint8_t probe[3] = {7, 7, uint8_t(i)};
            ASSERT_TRUE(host[i]->SendTo(probe, 3, Ipv4("127.0.0.1"), uint16_t(kPort + 1 + i)));
        }
        for (int i = 0; i < 4; ++i) {
            uint8_t got[8] = {};
            uint32_t ip = 0;
            uint16_t port = 0;
            EXPECT_EQ(host[i]->Receive(got, sizeof got, &ip, &port, 2000), 3)
                << "the host's datagram was taken by the closed socket's reader";
            EXPECT_EQ(got[2], uint8_t(i));
        }
        host.clear();
        flood = false;
        sender.join();
        reader.join();
        EXPECT_FALSE(receiving);
    }
}

// Stops the thread that calls Capture() in its tracks, wherever it is (in a
// receive call too), until Let() lets it go on. Windows: the thread is
// suspended. POSIX: it is held in a signal handler, which also makes a
// blocked receive call return EINTR and start again once let go.
#ifdef _WIN32
class Holder {
public:
    void Capture() {
        m_thread = OpenThread(THREAD_SUSPEND_RESUME, FALSE, GetCurrentThreadId());
        m_captured = true;
    }
    bool Hold() {
        for (int i = 0; i < 2000 && !m_captured; ++i) std::this_thread::sleep_for(1ms);
        return m_thread != nullptr && SuspendThread(m_thread) != DWORD(-1);
    }
    void Let() { ResumeThread(m_thread); }
    ~Holder() {
        if (m_thread != nullptr) CloseHandle(m_thread);
    }

private:
    std::atomic<bool> m_captured{false};
    HANDLE m_thread = nullptr;
};

bool HandleIsValid(intptr_t h) {
    DWORD flags = 0;
    return GetHandleInformation(reinterpret_cast<HANDLE>(h), &flags) != 0;
}
#else
std::atomic<bool> g_held{false};
std::atomic<bool> g_release{false};

void HoldInHandler(int) {
    g_held = true;
    while (!g_release) {
        timespec ts{0, 1000000};
        nanosleep(&ts, nullptr);
    }
}

class Holder {
public:
    Holder() {
        struct sigaction action {};
        action.sa_handler = HoldInHandler;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;  // no SA_RESTART: the receive call returns EINTR
        sigaction(SIGUSR1, &action, &m_old);
        g_held = false;
        g_release = false;
    }
    ~Holder() {
        g_release = true;
        sigaction(SIGUSR1, &m_old, nullptr);
    }
    void Capture() {
        m_thread = pthread_self();
        m_captured = true;
    }
    bool Hold() {
        for (int i = 0; i < 2000 && !m_captured; ++i) std::this_thread::sleep_for(1ms);
        if (!m_captured || pthread_kill(m_thread, SIGUSR1) != 0) return false;
        for (int i = 0; i < 2000 && !g_held; ++i) std::this_thread::sleep_for(1ms);
        return g_held;
    }
    void Let() { g_release = true; }

private:
    struct sigaction m_old {};
    std::atomic<bool> m_captured{false};
    pthread_t m_thread{};
};

bool HandleIsValid(intptr_t h) { return fcntl(int(h), F_GETFD) != -1; }
#endif

// Received on another thread that a Holder can stop.
std::future<Received> HeldReceive(sys::UdpSocket& s, Holder& holder) {
    return std::async(std::launch::async, [&s, &holder] {
        holder.Capture();
        return ReceiveOnce(s);
    });
}

// While a call is inside the socket, Close waits and the handle stays
// valid (no host socket can get its number); once the call has left, Close
// releases it and returns.
TEST_F(Udp, HandleIsReleasedOnlyOnceNoCallIsInside) {
    OpenBound("127.0.0.1");
    const intptr_t handle = socket.NativeHandle();
    Holder holder;
    std::future<Received> r = HeldReceive(socket, holder);
    std::this_thread::sleep_for(100ms);  // blocked in the receive call by now
    ASSERT_TRUE(holder.Hold());
    std::future<void> closer = std::async(std::launch::async, [&] { socket.Close(); });
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(socket.IsOpen()) << "Close withdraws the handle at once";
    EXPECT_EQ(closer.wait_for(0ms), std::future_status::timeout) << "Close did not wait for the call";
    EXPECT_TRUE(HandleIsValid(handle)) << "the handle was released under a call";
    holder.Let();
    ASSERT_EQ(closer.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(r.wait_for(10s), std::future_status::ready);
    const Received got = r.get();
    EXPECT_EQ(got.n, -1);
    EXPECT_EQ(got.error, sys::kWsaEintr);
    // (Whether the number is free now says nothing: any handle the process
    // makes, a thread's too, may have taken it.)
}

#ifndef _WIN32
// A receive interrupted by a signal goes round again. If Close shut the
// socket down meanwhile and a datagram was queued, that receive gets the
// datagram: it must still report the interruption, not hand the datagram on.
TEST_F(Udp, DatagramQueuedWhenCloseBeginsIsNotHandedOn) {
    OpenBound("127.0.0.1");
    Holder holder;
    std::future<Received> r = HeldReceive(socket, holder);
    std::this_thread::sleep_for(100ms);  // blocked in the receive call by now
    ASSERT_TRUE(holder.Hold());

    TestSocket unit;
    const uint8_t datagram[40] = {2, 0, 0, 0, 6};
    ASSERT_TRUE(unit.SendTo(datagram, sizeof datagram, Ipv4("127.0.0.1"), kPort));
    std::future<void> closer = std::async(std::launch::async, [&] { socket.Close(); });
    for (int i = 0; i < 2000 && socket.IsOpen(); ++i) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(50ms);  // Close has shut the socket down and waits
    holder.Let();

    ASSERT_EQ(r.wait_for(10s), std::future_status::ready);
    const Received got = r.get();
    EXPECT_EQ(got.n, -1) << "a datagram received after Close began was handed on";
    EXPECT_EQ(got.error, sys::kWsaEintr);
    EXPECT_EQ(closer.wait_for(10s), std::future_status::ready);
}
#endif

// A look at the socket returns at once: nothing queued says so (where the
// platform cannot look cheaply it says that instead, and the caller waits),
// a queued datagram is handed on whole, and after Close it is an
// interruption like any receive.
TEST_F(Udp, PollReturnsAtOnceWithWhatIsQueued) {
    OpenBound("127.0.0.1");
    uint8_t buffer[64];
    sys::SockAddrIn from{};
    int error = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(socket.PollRecvFrom(buffer, int(sizeof buffer), &from, &error), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
#ifdef _WIN32
    EXPECT_EQ(error, sys::kWsaEopnotsupp);
#else
    EXPECT_EQ(error, sys::kWsaEwouldblock);
    TestSocket unit;
    const uint8_t datagram[40] = {2, 0, 0, 0, 6, 9};
    ASSERT_TRUE(unit.SendTo(datagram, sizeof datagram, Ipv4("127.0.0.1"), kPort));
    int n = -1;
    for (int i = 0; i < 2000 && n < 0; ++i) {
        n = socket.PollRecvFrom(buffer, int(sizeof buffer), &from, &error);
        if (n < 0) std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(n, int(sizeof datagram));
    EXPECT_EQ(buffer[5], 9);
    EXPECT_EQ(from.sin_addr, Ipv4("127.0.0.1"));
#endif
    socket.Close();
    EXPECT_EQ(socket.PollRecvFrom(buffer, int(sizeof buffer), &from, &error), -1);
    EXPECT_EQ(error, sys::kWsaEintr);
}

// Child processes of the host must not inherit the socket (a child holding
// it would keep the port bound after Close).
TEST_F(Udp, HandleIsNotInherited) {
    ASSERT_EQ(socket.Open(), 0);
#ifdef _WIN32
    DWORD flags = 0;
    ASSERT_TRUE(GetHandleInformation(reinterpret_cast<HANDLE>(socket.NativeHandle()), &flags));
    EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
#else
    const int flags = fcntl(int(socket.NativeHandle()), F_GETFD);
    ASSERT_NE(flags, -1);
    EXPECT_NE(flags & FD_CLOEXEC, 0);
#endif
}

// Windows binds only to a unicast address of its own and answers anything
// else with 10049; Linux takes broadcast and multicast addresses.
TEST_F(Udp, NonUnicastAddressesAreRefusedAsOnWindows) {
    for (const char* address : {"255.255.255.255", "224.0.0.1", "239.255.255.250"}) {
        SCOPED_TRACE(address);
        ASSERT_EQ(socket.Open(), 0);
        EXPECT_EQ(socket.Bind(Address(address, kPort)), sys::kWsaEaddrnotavail);
        socket.Close();
    }
    ASSERT_EQ(socket.Open(), 0);
    EXPECT_EQ(socket.Bind(Address("127.0.0.1", kPort)), 0);
}

}  // namespace
