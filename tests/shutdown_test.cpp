// Cancel and Close in the middle of a read, a write and a summary request,
// against a scripted unit that serves a disk: neither hangs, and after the
// next Open a read gives exactly the disk's bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/ZavAPI.h"
#include "tests/support/capture.h"
#include "tests/support/test_unit.h"

using namespace zavtest;
using namespace std::chrono_literals;

namespace {

constexpr uint8_t kCmdStatus = 1;
constexpr uint8_t kCmdAccess = 2;
constexpr uint8_t kCmdData = 3;
constexpr uint8_t kCmdCancel = 5;
constexpr int64_t kSectors = 2048;  // 1 MiB
constexpr uint16_t kSector = 512;

// A unit with a disk: streams reads in two-sector packets (slowly while
// `slow`, so a test can step in), writes each acknowledged chunk to the
// disk (acknowledging it without echoing its LBA, as a unit may), answers a
// summary request only when `answerSummary`, and answers a status request
// with "busy" (2) while it streams and "ready" (1) otherwise.
class DiskUnit {
public:
    DiskUnit() : m_disk(size_t(kSectors) * kSector) {
        for (size_t i = 0; i < m_disk.size(); ++i) m_disk[i] = uint8_t(i * 7 + i / 4093);
        m_thread = std::thread([this] { Run(); });
    }
    ~DiskUnit() { Stop(); }
    // Its thread ends: nothing more is sent on the unit's socket.
    void Stop() {
        {
            std::lock_guard<std::mutex> g(m_mutex);
            m_stop = true;
        }
        m_cv.notify_all();
        if (m_thread.joinable()) m_thread.join();
    }
    std::vector<uint8_t> Disk() {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_disk;
    }
    std::atomic<bool> slow{false};
    std::atomic<bool> answerSummary{false};
    std::atomic<int> chunksWritten{0};

    void OnDatagram(TestUnit& u, const Datagram& d) {
        if (!d.IsStrm()) return;
        if (d.Cmd() == kCmdStatus) u.Send(Reply(kCmdStatus, 0, m_bStreaming ? 2 : 1));
        // A cancel is an empty request: the new generation makes Stream give up at its next
        // packet, and Run then finds nothing to send.
        if (d.Cmd() == kCmdCancel) NewRequest(0, 0);
        if (d.Cmd() != kCmdAccess) return;
        const uint8_t access = d.bytes[8];
        if (access == ZAV_ACCESS_SUMMARY_MAP) {
            if (answerSummary) u.Send(SummaryMap({{kSectors, 1}, {0, 0}}));
        } else if (access == ZAV_ACCESS_WRITE) {
            // The payload starts at byte 36. For a shorter datagram the subtraction wraps to a
            // huge size, which the range check below rejects.
            const size_t bytes = d.bytes.size() - 36;
            const int64_t lba = d.Lba();
            // The sign and upper bound of the LBA are tested first, so kSectors - lba cannot be
            // negative when it is converted to size_t.
            if (lba >= 0 && lba <= kSectors && bytes <= size_t(kSectors - lba) * kSector) {
                std::lock_guard<std::mutex> g(m_mutex);
                std::copy(d.bytes.begin() + 36, d.bytes.end(), m_disk.begin() + lba * kSector);
            }
            // Counts write datagrams, including a repeated chunk or one out of range, so it
            // measures progress and not distinct sectors.
            ++chunksWritten;
            if (slow) SleepMs(1);
            u.Send(Reply(kCmdAccess, 0, ZAV_ACCESS_WRITE));
        } else {
            NewRequest(d.Lba(), d.Count());
        }
    }
    void Attach(TestUnit& u) {
        // Set before the responder, because a request may start Stream, which sends through this
        // pointer.
        m_unit = &u;
        u.SetResponder([this](TestUnit& t, const Datagram& d) { OnDatagram(t, d); });
    }

private:
    void NewRequest(int64_t lba, int64_t count) {
        {
            std::lock_guard<std::mutex> g(m_mutex);
            m_lba = lba;
            m_count = count;
            ++m_generation;
        }
        m_cv.notify_all();
    }
    void Run() {
        uint64_t served = 0;
        for (;;) {
            int64_t first, end;
            {
                std::unique_lock<std::mutex> g(m_mutex);
                m_cv.wait(g, [&] { return m_stop || m_generation != served; });
                if (m_stop) return;
                served = m_generation;
                first = std::clamp<int64_t>(m_lba, 0, kSectors);
                end = std::clamp<int64_t>(m_lba + m_count, first, kSectors);
            }
            if (first == end) continue;  // a cancel
            m_bStreaming = true;
            if (Stream(first, end, served)) m_unit->Send(Reply(kCmdAccess, 0));
            m_bStreaming = false;
        }
    }
    bool Stream(int64_t first, int64_t end, uint64_t generation) {
        int sent = 0;
        for (int64_t lba = first; lba < end; lba += 2) {
            Bytes p;
            {
                std::lock_guard<std::mutex> g(m_mutex);
                if (m_stop || m_generation != generation) return false;
                const int64_t n = std::min<int64_t>(2, end - lba);
                StrmFields f;
                f.cmd = kCmdData;
                f.lba = lba;
                f.count = n;
                f.sectorSize = kSector;
                p = StrmDatagram(f, Bytes(m_disk.begin() + lba * kSector,
                                          m_disk.begin() + (lba + n) * kSector));
            }
            m_unit->Send(p);
            // Paced, so the host's socket buffer never overflows (also under Wine).
            if (slow || ++sent % 16 == 0) SleepMs(1);
        }
        return true;
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<uint8_t> m_disk;
    int64_t m_lba = 0, m_count = 0;
    uint64_t m_generation = 0;
    bool m_stop = false;
    TestUnit* m_unit = nullptr;
    std::atomic<bool> m_bStreaming{false};
    std::thread m_thread;
};

enum class Kind { Read, Write, Summary };
enum class Interrupt { Cancel, Close };

struct Case {
    const char* name;
    Kind kind;
    Interrupt how;
};

class Shutdown : public testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        ASSERT_EQ(Open(), 1);
        disk.Attach(unit);
        ASSERT_TRUE(unit.AnnounceAndConnect(Announcement("ZAV-DISK", "shutdown unit", "disk", "1M")));
        RemoveAllBlocks();
    }
    void TearDown() override {
        if (GetStatus() == ZAV_STATUS_ACTIVE) CancelCurrentOperation();
        Close();
        unit.SetResponder(nullptr);
        RemoveAllBlocks();
        // The disk's thread may still be streaming a request of the link:
        // it stops before the unit's socket goes with the fixture.
        disk.Stop();
    }

    std::string LogTail() {
        const std::string t = log.Text();
        return t.substr(t.size() > 1500 ? t.size() - 1500 : 0);
    }

    // Reads the whole disk and checks every block against it: in range, in
    // order, no gap, the disk's bytes.
    void ReadMatchesDisk() {
        // Blocks left from the interrupted operation would fail the order check below, which
        // expects LBA 0 first.
        RemoveAllBlocks();
        disk.slow = false;
        ASSERT_EQ(AccessData(1, 0, 0, kSectors, 0, 0, kSector, nullptr), 0u) << LogTail();
        std::vector<uint8_t> image;
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        uint32_t status = ZAV_STATUS_ACTIVE;
        for (;;) {
            // The status is taken before the drain: once it reports the end, the inner loop still
            // empties the queue before the loop is left.
            status = WaitForStatusChange(100);
            while (const ZavDataBlock* b = GetFirstBlock()) {
                // The bytes gathered so far give the next LBA: after one block of 128 sectors,
                // 65536 / 512 = 128.
                ASSERT_EQ(b->qwLba, int64_t(image.size() / kSector)) << "a gap or an overlap";
                ASSERT_EQ(b->dwSectorSize, kSector);
                ASSERT_LE(b->qwLba + b->qwCount, kSectors);
                image.insert(image.end(), b->bData, b->bData + b->qwCount * kSector);
                RemoveFirstBlock();
            }
            if (status != ZAV_STATUS_ACTIVE) break;
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the read never ended";
        }
        EXPECT_EQ(status, 0u) << LogTail();
        // Blocks in perfect order can still stop early; the total size catches that.
        ASSERT_EQ(image.size(), size_t(kSectors) * kSector);
        EXPECT_TRUE(image == disk.Disk()) << "the image differs from the disk";
    }

    LogCapture log;
    DiskUnit disk;
    TestUnit unit{"127.0.0.60"};
    std::vector<uint8_t> writeData;  // outlives any write that uses it
};

TEST_P(Shutdown, InterruptedOperationThenAnIdenticalImage) {
    const Case& c = GetParam();
    // With a pause after each of its 1024 packets, a read lasts about a second or more, so the
    // interruption falls inside it.
    disk.slow = true;
    // A host thread drains the blocks while data arrive and the operation is cut short.
    std::atomic<bool> draining{true};
    std::atomic<int64_t> taken{0};
    std::thread drainer([&] {
        while (draining) {
            if (const ZavDataBlock* b = GetFirstBlock()) {
                taken += b->qwCount;
                RemoveFirstBlock();
            } else {
                SleepMs(1);
            }
        }
    });

    switch (c.kind) {
        case Kind::Read:
            ASSERT_EQ(AccessData(1, 0, 0, kSectors, 0, 0, kSector, nullptr), 0u);
            // Under way: some blocks are in (a block holds 128 sectors).
            for (int i = 0; i < 20000 && taken < 256; ++i) SleepMs(1);
            // 256 sectors are two full blocks, an eighth of the disk, so most of the read is still
            // to come.
            EXPECT_GE(taken.load(), 256) << LogTail();
            break;
        case Kind::Write:
            writeData.assign(size_t(kSectors) * kSector, 0);
            for (size_t i = 0; i < writeData.size(); ++i) writeData[i] = uint8_t(i * 13 + 5);
            ASSERT_EQ(AccessData(ZAV_ACCESS_WRITE, 0, 0, kSectors, 0, 0, kSector, writeData.data()), 0u);
            for (int i = 0; i < 20000 && disk.chunksWritten < 50; ++i) SleepMs(1);
            EXPECT_GE(disk.chunksWritten.load(), 50) << LogTail();
            break;
        case Kind::Summary:
            ASSERT_EQ(AccessData(ZAV_ACCESS_SUMMARY_MAP, 0, 0, 0, 0, 0, kSector, nullptr), 0u);
            // The unit leaves this request unanswered, so there is no progress to wait for, just a
            // fixed pause.
            SleepMs(100);
            break;
    }
    // Guards the test itself: an operation that had already ended would leave nothing to
    // interrupt.
    EXPECT_EQ(GetStatus(), ZAV_STATUS_ACTIVE);

    const auto t0 = std::chrono::steady_clock::now();
    if (c.how == Interrupt::Cancel) {
        EXPECT_EQ(CancelCurrentOperation(), 0u);
        EXPECT_EQ(GetStatus(), ZAV_STATUS_CANCELLED);
    } else {
        Close();
        EXPECT_EQ(GetStatus(), ZAV_STATUS_ACTIVE) << "Close does not end the operation";
    }
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    // The drainer is stopped only now, so that Cancel or Close ran while another thread was using
    // the block queue.
    draining = false;
    drainer.join();

    if (c.how == Interrupt::Close) {
        ASSERT_EQ(Open(), 1);
        // The operation survived Close and is still active after Open, so it is ended here before
        // the fresh read.
        EXPECT_EQ(CancelCurrentOperation(), 0u);
    }
    SleepMs(50);  // the unit has stopped streaming the old request
    // The reference is the disk as it is now: after an interrupted write it holds a mix of old and
    // new sectors, and the read must return that mix.
    ReadMatchesDisk();
}

INSTANTIATE_TEST_SUITE_P(
    Operations, Shutdown,
    testing::Values(Case{"CancelRead", Kind::Read, Interrupt::Cancel},
                    Case{"CloseRead", Kind::Read, Interrupt::Close},
                    Case{"CancelWrite", Kind::Write, Interrupt::Cancel},
                    Case{"CloseWrite", Kind::Write, Interrupt::Close},
                    Case{"CancelSummary", Kind::Summary, Interrupt::Cancel},
                    Case{"CloseSummary", Kind::Summary, Interrupt::Close}),
    [](const testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

void OpenAndCloseRounds() {
    for (int i = 0; i < 40; ++i) {
        Open();
        Close();
    }
}

// Two host threads opening and closing the link at the same time: the link
// they leave works, its next read ends with the disk's bytes.
TEST_F(Shutdown, OpenAndCloseFromTwoThreadsLeaveAWorkingLink) {
    Close();
    std::thread a(OpenAndCloseRounds), b(OpenAndCloseRounds);
    a.join();
    b.join();
    ASSERT_EQ(Open(), 1);
    ASSERT_TRUE(unit.AnnounceAndConnect(Announcement("ZAV-DISK", "shutdown unit", "disk", "1M")));
    CancelCurrentOperation();
    SleepMs(50);
    ReadMatchesDisk();
}

// One host thread opening and closing while another starts and cancels
// reads: the driver's timer wake-up is set up, used and released under the
// stream lock (the thread sanitizer build reports a violation), and the
// link left works.
TEST_F(Shutdown, OpenAndCloseWhileAnotherThreadStartsAndCancels) {
    Close();
    std::atomic<bool> run{true};
    std::thread requests([&] {
        while (run) {
            AccessData(1, 0, 0, 8, 0, 0, kSector, nullptr);
            CancelCurrentOperation();
        }
    });
    OpenAndCloseRounds();
    run = false;
    requests.join();
    ASSERT_EQ(Open(), 1);
    ASSERT_TRUE(unit.AnnounceAndConnect(Announcement("ZAV-DISK", "shutdown unit", "disk", "1M")));
    CancelCurrentOperation();
    SleepMs(50);
    ReadMatchesDisk();
}

// Open and Close over and over while a read streams in and a host thread
// drains and cancels: every Close returns promptly.
TEST_F(Shutdown, RepeatedCloseWhileDataArrive) {
    disk.slow = false;
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        if (round > 0) {
            ASSERT_EQ(Open(), 1);
        }
        // The last round's read may have finished before its Close or may still be active, hence
        // the check.
        if (GetStatus() == ZAV_STATUS_ACTIVE) CancelCurrentOperation();
        ASSERT_EQ(AccessData(1, 0, 0, kSectors, 0, 0, kSector, nullptr), 0u);
        std::atomic<bool> run{true};
        std::thread host([&] {
            while (run) {
                if (GetFirstBlock() != nullptr) RemoveFirstBlock();
                // Keeps this thread inside the library's wait much of the time, so Close often
                // meets a waiting caller; the thread runs on until Close has returned.
                WaitForStatusChange(1);
            }
        });
        // From 20 ms in round 0 to 69 ms in round 7, so that Close strikes at different points of
        // a stream whose pauses alone take about 64 ms.
        SleepMs(20 + round * 7);
        const auto t0 = std::chrono::steady_clock::now();
        Close();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
        run = false;
        host.join();
    }
    ASSERT_EQ(Open(), 1);
    // The result goes unchecked because the last read may already have ended by itself.
    CancelCurrentOperation();
    SleepMs(50);
    ReadMatchesDisk();
}

}  // namespace
