// Open and Close: log lines, port probing, the adapter setting, the status
// wait and the Windows Sockets reference.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "api/ZavAPI.h"
#include "api/global.h"
#include "link/stream.h"
#include "tests/support/capture.h"
#include "tests/support/registry_fixture.h"
#include "tests/support/test_unit.h"

using namespace zavtest;

namespace {

std::string PortLine(uint16_t port) {
    char line[64];
    std::snprintf(line, sizeof line, "CZavDataStrm Listening on UDP Port %04X\n", port);
    return line;
}

class Lifecycle : public testing::Test {
protected:
    void SetUp() override { TheZavDataStrm().SetLocalPort(52295); }
    void TearDown() override {
        Close();
        TheZavDataStrm().SetLocalPort(52295);
    }
    AdapterSetting setting;
    LogCapture log;
};

TEST_F(Lifecycle, OpenAndCloseLogExactly) {
    ASSERT_EQ(Open(), 1);
    EXPECT_EQ(log.Text(),
              "Opening... " + PortLine(52295) +
                  "\nCZavDataStrm sent DiscoverService request to all.\nOpening Completed\n");
    EXPECT_EQ(PortLine(52295), "CZavDataStrm Listening on UDP Port CC47\n");
    EXPECT_TRUE(ZavHoldsNetReference());
    log.Clear();
    Close();
    EXPECT_EQ(log.Text(), "Closing... Closing completed\n");
    EXPECT_FALSE(ZavHoldsNetReference());
    CZavDataStrm& s = TheZavDataStrm();
    EXPECT_FALSE(s.Look().opened);
    EXPECT_FALSE(s.Look().timerThread);
    EXPECT_FALSE(s.Look().receiverThread);
    EXPECT_FALSE(s.Look().event);
}

TEST_F(Lifecycle, TakenPortMovesOnAndIsTriedFirstNextTime) {
    TestSocket taken;
    ASSERT_TRUE(taken.Bind(0, 52295, false));
    ASSERT_EQ(Open(), 1);
    EXPECT_NE(log.Text().find(PortLine(52296)), std::string::npos) << log.Text();
    EXPECT_EQ(PortLine(52296), "CZavDataStrm Listening on UDP Port CC48\n");
    Close();
    taken.Close();  // 52295 is free again, but the next start begins at 52296
    log.Clear();
    ASSERT_EQ(Open(), 1);
    EXPECT_NE(log.Text().find(PortLine(52296)), std::string::npos) << log.Text();
}

TEST_F(Lifecycle, AllPortsTakenFailsAndReleasesEverything) {
    std::vector<std::unique_ptr<TestSocket>> taken;
    for (uint16_t port = 52295; port <= 52395; ++port) {
        taken.push_back(std::make_unique<TestSocket>());
        ASSERT_TRUE(taken.back()->Bind(0, port, false)) << port;
    }
    EXPECT_EQ(Open(), -1);
    EXPECT_EQ(log.Text(),
              "Opening... bind() failed with error 10048\nCZavDataStrm failed to open\n");
    EXPECT_FALSE(ZavHoldsNetReference());
    EXPECT_FALSE(TheZavDataStrm().Look().socketOpen);
    EXPECT_FALSE(TheZavDataStrm().Look().timerThread);
    EXPECT_EQ(TheZavDataStrm().LocalPort(), 52395);
}

// A Close that follows a failed Open, and a second Close, must leave the
// host's own use of Windows Sockets working.
TEST_F(Lifecycle, ExtraClosesKeepTheHostsSocketsWorking) {
    TestSocket own;
    ASSERT_TRUE(own.Bind(Ipv4("127.0.0.1"), 0, false));
    Close();
    Close();
    ASSERT_EQ(Open(), 1);
    Close();
    Close();
    uint8_t byte = 1;
    EXPECT_TRUE(own.SendTo(&byte, 1, Ipv4("127.0.0.1"), 9)) << own.LastError();
}

TEST_F(Lifecycle, SecondOpenRestartsWithoutLeaking) {
    ASSERT_EQ(Open(), 1);
    ASSERT_EQ(Open(), 1);
    Close();
    // Everything the two starts made is gone: the port is free again.
    TestSocket probe;
    EXPECT_TRUE(probe.Bind(0, 52295, false));
    EXPECT_FALSE(TheZavDataStrm().Look().receiverThread);
}

struct AdapterCase {
    const char* name;
    int kind;  // 0 key absent, 1 key without value, 2 value
    const char* value;
    const char* boundAddress;
};

class AdapterAddress : public Lifecycle, public testing::WithParamInterface<AdapterCase> {};

TEST_P(AdapterAddress, BindsWhatTheSettingSays) {
    const AdapterCase& c = GetParam();
    if (c.kind == 0) setting.KeyAbsent();
    if (c.kind == 1) setting.KeyWithoutValue();
    if (c.kind == 2) setting.Value(c.value);
    ASSERT_EQ(Open(), 1);
    EXPECT_NE(log.Text().find(PortLine(52295)), std::string::npos);
    EXPECT_EQ(TheZavDataStrm().Look().localAddress, Ipv4(c.boundAddress));
    // Bound to one address only, the same port stays free on another one.
    // (Wine binds a socket meant for 127.0.0.2 to every address, so the
    // probe says nothing there.)
    if (!UnderWine()) {
        TestSocket other;
        EXPECT_EQ(other.Bind(Ipv4("127.0.0.2"), 52295, false),
                  std::string(c.boundAddress) != "0.0.0.0");
    }
    std::string stored;
    if (c.kind == 1) {
#ifdef _WIN32
        ASSERT_TRUE(setting.Read(&stored)) << "the value is created, empty, as the registry's users expect";
        EXPECT_EQ(stored, std::string(1, '\0'));
#else
        // A reader of the settings folder does not write into it.
        EXPECT_FALSE(setting.Read(&stored)) << "the value file is created: " << stored.size() << " bytes";
#endif
    }
    if (c.kind == 0) {
        EXPECT_FALSE(setting.Read(&stored)) << "the key is never created";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Settings, AdapterAddress,
    testing::Values(AdapterCase{"KeyAbsent", 0, "", "0.0.0.0"},
                    AdapterCase{"ValueAbsent", 1, "", "0.0.0.0"},
                    AdapterCase{"Loopback", 2, "127.0.0.1", "127.0.0.1"},
                    AdapterCase{"LineBreakAfter", 2, "127.0.0.1\n", "127.0.0.1"},
                    AdapterCase{"Empty", 2, "", "0.0.0.0"}),
    [](const testing::TestParamInfo<AdapterCase>& i) { return std::string(i.param.name); });

// A value that is no unicast address (junk text converts to the all-ones
// address) fails the bind with 10049 on both builds, as on Windows.
TEST_F(Lifecycle, NonUnicastAdapterAddressFailsTheBind) {
    for (const char* value : {"not-an-address", "255.255.255.255", "224.0.0.1", " 127.0.0.1"}) {
        SCOPED_TRACE(value);
        setting.Value(value);
        log.Clear();
        EXPECT_EQ(Open(), -1);
        EXPECT_EQ(log.Text(),
                  "Opening... bind() failed with error 10049\nCZavDataStrm failed to open\n");
        EXPECT_FALSE(TheZavDataStrm().Look().socketOpen);
        EXPECT_FALSE(ZavHoldsNetReference());
        EXPECT_EQ(TheZavDataStrm().LocalPort(), 52295) << "no other port is tried";
    }
}

// A host thread asking for discovery while the link opens and closes: no
// request leaves on the new socket before it is bound (the system would
// bind it elsewhere and the start would fail), and the addresses that a
// start fills are read only under the stream lock (the thread sanitizer
// build reports a violation).
TEST_F(Lifecycle, DiscoveryRequestsRacingOpenAndClose) {
    std::atomic<bool> run{true};
    std::thread asker([&] {
        for (int i = 0; i < 100000 && run; ++i) RefreshAvailableZAVs();
    });
    for (int round = 0; round < 20; ++round) {
        const bool opened = Open() == 1;
        Close();
        if (!opened) {
            const std::string text = log.Text();
            ADD_FAILURE() << text.substr(text.size() > 2000 ? text.size() - 2000 : 0);
            break;
        }
    }
    run = false;
    asker.join();
}

TEST_F(Lifecycle, KeyThatMayNotBeWrittenIsIgnored) {
    setting.Value("127.0.0.1");
    if (!setting.MakeReadOnly()) GTEST_SKIP() << "this user may write everywhere";
    ASSERT_EQ(Open(), 1);
    EXPECT_EQ(TheZavDataStrm().Look().localAddress, 0u);
}

class StatusWait : public Lifecycle {
protected:
    // Starts a read that the silent unit never answers.
    void StartOperation() {
        ASSERT_EQ(Open(), 1);
        ASSERT_TRUE(unit.AnnounceAndConnect(Announcement("unit", "a", "src", "b")));
        ASSERT_EQ(AccessData(1, 0, 0, 1000, 0, 0, 512, nullptr), 0u) << log.Text();
    }
    void TearDown() override {
        CancelCurrentOperation();
        Lifecycle::TearDown();
    }
    TestUnit unit{"127.0.0.9"};
};

TEST_F(StatusWait, BeforeOpenReturnsAtOnce) {
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitForStatusChange(5000), GetStatus());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
}

TEST_F(StatusWait, ZeroAndTimeoutWhileActive) {
    StartOperation();
    EXPECT_EQ(WaitForStatusChange(0), 4u);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitForStatusChange(300), 4u);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(250));
}

TEST_F(StatusWait, PendingSignalIsKeptForTheNextWait) {
    StartOperation();
    ASSERT_EQ(CancelCurrentOperation(), 0u);  // ends it while nobody waits
    ASSERT_EQ(AccessData(1, 0, 0, 1000, 0, 0, 512, nullptr), 0u);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitForStatusChange(10000), 4u);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

TEST_F(StatusWait, CloseReleasesAWaiterAndLeavesTheOperationActive) {
    StartOperation();
    WaitForStatusChange(0);  // consume nothing pending
    std::atomic<uint32_t> seen{0};
    std::atomic<bool> done{false};
    std::thread waiter([&] {
        seen = WaitForStatusChange(60000);
        done = true;
    });
    SleepMs(200);
    const auto t0 = std::chrono::steady_clock::now();
    Close();
    waiter.join();
    EXPECT_TRUE(done);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    EXPECT_EQ(seen.load(), 4u);
    EXPECT_EQ(GetStatus(), 4u) << "Close does not end the operation";
    // After the next Open the supervision thread takes the operation up.
    unit.Clear();
    ASSERT_EQ(Open(), 1);
    EXPECT_TRUE(unit.WaitForCount(1 /* Status */, 1, 5000));
}

// Waiters and Close racing many times: a waiter never waits on a closed or
// destroyed event (the sanitizer builds make a violation visible).
TEST_F(StatusWait, WaitersRacingClose) {
    for (int round = 0; round < 20; ++round) {
        ASSERT_EQ(Open(), 1);
        std::vector<std::thread> waiters;
        for (int i = 0; i < 4; ++i) waiters.emplace_back([] { WaitForStatusChange(50); });
        Close();
        for (auto& w : waiters) w.join();
    }
}

}  // namespace
