// Cost of the library's receive path per data packet of 2 x 512 bytes: the
// reply handling with its one copy into the block queue, the queue's append
// alone, and the encoders and the decoder, against the baseline of copying
// the same 1024 bytes into a 64 KiB buffer; and the re-entrant lock, against
// a std::mutex.
//
// The goal: at line rate (a gigabit link carries ~115,000 such packets a
// second; the native receive path ~1,000,000) the handling must stay a
// small multiple of the bare copy.
//
//   receive_path_benchmark [benchmark flags]    ns per datagram
//   receive_path_benchmark --count CASE N       runs N datagrams of CASE in
//       Count_CASE, for callgrind --toggle-collect=Count_CASE (instructions
//       per datagram = the collected Ir / N)
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "link/core/core_driver.h"
#include "link/log.h"
#include "link/stream.h"

namespace {

std::vector<uint8_t> DataDatagram(int64_t lba) {
    std::vector<uint8_t> b(36 + 1024, 0x5A);
    b[0] = 2;
    StoreLe16(&b[1], uint16_t(b.size()));
    b[4] = 6;
    b[7] = StrmPktCmd_Data;
    StoreLe64(&b[11], uint64_t(lba));
    StoreLe64(&b[19], 2);
    StoreLe16(&b[32], 512);
    return b;
}

void BaselineCopy(benchmark::State& state) {
    std::vector<uint8_t> packet = DataDatagram(0);
    static uint8_t block[65536];
    size_t at = 0;
    for (auto _ : state) {
        std::memcpy(block + at, packet.data() + 36, 1024);
        at = (at + 1024) & 0xFFFF;
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

void NoLog(const char*, size_t) {}

// The core's effects as the driver gives them, without a socket: sends
// succeed, runs go to a block queue.
struct QueueEffects final : zavcore::CoreEffects {
    CZavDataBlockArray queue;
    int Send(const sys::SockAddrIn&, const uint8_t*, int) override { return 0; }
    void AppendRun(const SectorRun& run, bool close) override { queue.AppendData(run, close); }
    void CloseBlock() override { queue.CloseBlock(); }
    void Completed(uint32_t) override {}
    void Announced(const sys::SockAddrIn&, const ZavInfo&) override {}
};

// What the receive thread does per datagram: the stream lock, the clock,
// the core with a read of a huge range in flight.
struct ReadInFlight {
    QueueEffects effects;
    zavcore::CoreDriver core{effects, sys::HostToNet16(kZavPort)};
    CAutoCriticalSection lock;
    sys::SockAddrIn unit{};
    ReadInFlight() {
        unit.sin_family = sys::kAfInet;
        unit.sin_addr = 0x0500007F;
        unit.sin_port = sys::HostToNet16(kZavPort);
        core.Connect(unit);
        zavcore::AccessRequest read;
        read.nAccess = 1;
        read.qwCount = int64_t(1) << 60;
        read.wSectorSize = 512;
        core.AccessData(read, GetTimeUs());
    }
    void Handle(const std::vector<uint8_t>& packet) {
        CLockGuard guard(&lock);
        core.OnDatagram(unit, packet.data(), int(packet.size()), GetTimeUs());
    }
};

// Packets arrive in sequence and the host drains the queue every 64
// packets, as a host that keeps up does.
void HandleDataPacket(benchmark::State& state) {
    link_testing::SetLogSink(&NoLog);
    auto read = std::make_unique<ReadInFlight>();
    std::vector<uint8_t> packet = DataDatagram(0);
    int64_t lba = 0;
    for (auto _ : state) {
        StoreLe64(&packet[11], uint64_t(lba));
        read->Handle(packet);
        lba += 2;
        if ((lba & 127) == 0) {
            while (read->effects.queue.GetFirstBlock() != nullptr) read->effects.queue.RemoveFirstBlock();
        }
    }
    state.SetItemsProcessed(state.iterations());
    link_testing::SetLogSink(nullptr);
}

// The block queue's append of one in-sequence packet, drained as above.
void AppendPacket(benchmark::State& state) {
    auto queue = std::make_unique<CZavDataBlockArray>();
    std::vector<uint8_t> packet = DataDatagram(0);
    SectorRun run{0, 2, 512, 0, 0, packet.data() + 36};
    int64_t lba = 0;
    for (auto _ : state) {
        run.qwLba = lba;
        queue->AppendData(run, false);
        lba += 2;
        if ((lba & 127) == 0) {
            while (queue->GetFirstBlock() != nullptr) queue->RemoveFirstBlock();
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void DecodeDataPacket(benchmark::State& state) {
    std::vector<uint8_t> packet = DataDatagram(0);
    for (auto _ : state) {
        StrmDrvPkt pkt = DecodeStrmDrvPkt(packet.data(), packet.size());
        benchmark::DoNotOptimize(pkt);
    }
    state.SetItemsProcessed(state.iterations());
}

// The re-entrant lock that the reply handling and the queue take for every
// packet: taken by a thread that does not hold it, and taken again by the
// holder (the reply handling's sends and completions nest inside it), against
// a plain std::mutex.
void BaselineMutex(benchmark::State& state) {
    std::mutex lock;
    for (auto _ : state) {
        lock.lock();
        benchmark::ClobberMemory();
        lock.unlock();
    }
    state.SetItemsProcessed(state.iterations());
}

void LockOutermost(benchmark::State& state) {
    CAutoCriticalSection lock;
    for (auto _ : state) {
        CLockGuard guard(&lock);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

void LockNested(benchmark::State& state) {
    CAutoCriticalSection lock;
    CLockGuard outer(&lock);
    for (auto _ : state) {
        CLockGuard guard(&lock);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

StrmDrvPkt ReadRequest() {
    StrmDrvPkt pkt{};
    pkt.bCmd = StrmPktCmd_AccessData;
    pkt.bAccess = 1;
    pkt.wFlags = StrmPktFlag_Continued;
    pkt.qwLba = 123456;
    pkt.qwCount = 2000000;
    pkt.wSectorSize = 512;
    return pkt;
}

// A repeat of a read (36 bytes) and a write chunk (36 + 1024 bytes).
void EncodeRequest(benchmark::State& state) {
    const StrmDrvPkt pkt = ReadRequest();
    uint8_t out[kMaxSendDatagram];
    for (auto _ : state) {
        benchmark::DoNotOptimize(BuildStrmDrvDatagram(pkt, nullptr, 0, out));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

void EncodeWriteChunk(benchmark::State& state) {
    StrmDrvPkt pkt = ReadRequest();
    pkt.bAccess = StrmPktAccess_Write;
    pkt.qwCount = 2;
    std::vector<uint8_t> data(1024, 0xA5);
    uint8_t out[kMaxSendDatagram];
    for (auto _ : state) {
        benchmark::DoNotOptimize(BuildStrmDrvDatagram(pkt, data.data(), data.size(), out));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

// Fixed-count runs of the same work for callgrind; each Count_ function is
// the whole of what one case costs for n datagrams.
struct CountSetup {
    std::unique_ptr<ReadInFlight> read = std::make_unique<ReadInFlight>();
    std::unique_ptr<CZavDataBlockArray> queue = std::make_unique<CZavDataBlockArray>();
    std::vector<uint8_t> packet = DataDatagram(0);
};

__attribute__((noinline)) void Count_HandleDataPacket(CountSetup& s, int64_t n) {
    for (int64_t i = 0, lba = 0; i < n; ++i, lba += 2) {
        StoreLe64(&s.packet[11], uint64_t(lba));
        s.read->Handle(s.packet);
        if (((lba + 2) & 127) == 0)
            while (s.read->effects.queue.GetFirstBlock() != nullptr) s.read->effects.queue.RemoveFirstBlock();
    }
}

__attribute__((noinline)) void Count_AppendPacket(CountSetup& s, int64_t n) {
    SectorRun run{0, 2, 512, 0, 0, s.packet.data() + 36};
    for (int64_t i = 0, lba = 0; i < n; ++i, lba += 2) {
        run.qwLba = lba;
        s.queue->AppendData(run, false);
        if (((lba + 2) & 127) == 0)
            while (s.queue->GetFirstBlock() != nullptr) s.queue->RemoveFirstBlock();
    }
}

__attribute__((noinline)) void Count_EncodeRequest(CountSetup&, int64_t n) {
    const StrmDrvPkt pkt = ReadRequest();
    uint8_t out[kMaxSendDatagram];
    for (int64_t i = 0; i < n; ++i) {
        BuildStrmDrvDatagram(pkt, nullptr, 0, out);
        benchmark::ClobberMemory();
    }
}

__attribute__((noinline)) void Count_BaselineCopy(CountSetup& s, int64_t n) {
    static uint8_t block[65536];
    size_t at = 0;
    for (int64_t i = 0; i < n; ++i) {
        std::memcpy(block + at, s.packet.data() + 36, 1024);
        at = (at + 1024) & 0xFFFF;
        benchmark::ClobberMemory();
    }
}

int RunCount(const std::string& name, int64_t n) {
    const std::map<std::string, std::function<void(CountSetup&, int64_t)>> cases = {
        {"HandleDataPacket", Count_HandleDataPacket},
        {"AppendPacket", Count_AppendPacket},
        {"EncodeRequest", Count_EncodeRequest},
        {"BaselineCopy", Count_BaselineCopy},
    };
    auto it = cases.find(name);
    if (it == cases.end() || n <= 0) {
        std::fprintf(stderr, "--count: unknown case %s\n", name.c_str());
        return 2;
    }
    link_testing::SetLogSink(&NoLog);
    {
        CountSetup setup;
        it->second(setup, n);
    }
    link_testing::SetLogSink(nullptr);
    return 0;
}

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) m_ns[r.benchmark_name()] = r.GetAdjustedCPUTime();
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        const double base = m_ns["BaselineCopy"];
        const double mutex = m_ns["BaselineMutex"];
        for (auto& [name, ns] : m_ns) {
            if (name.rfind("Baseline", 0) == 0) continue;
            if (name.rfind("Lock", 0) == 0) {
                if (mutex > 0)
                    std::printf("%s: %.1fx a std::mutex lock and unlock (%.1f ns vs %.1f ns)\n",
                                name.c_str(), ns / mutex, ns, mutex);
            } else if (base > 0) {
                std::printf("%s: %.1fx the baseline copy (%.1f ns vs %.1f ns per packet; %.0f "
                            "packets/s on one core)\n",
                            name.c_str(), ns / base, ns, base, 1e9 / ns);
            }
        }
    }

private:
    std::map<std::string, double> m_ns;
};

}  // namespace

BENCHMARK(BaselineCopy);
BENCHMARK(HandleDataPacket);
BENCHMARK(AppendPacket);
BENCHMARK(DecodeDataPacket);
BENCHMARK(EncodeRequest);
BENCHMARK(EncodeWriteChunk);
BENCHMARK(BaselineMutex);
BENCHMARK(LockOutermost);
BENCHMARK(LockNested);

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--count") return RunCount(argv[2], std::atoll(argv[3]));
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
