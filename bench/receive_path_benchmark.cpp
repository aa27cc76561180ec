// Cost of the library's receive path per data packet of 2 x 512 bytes: the
// reply handling with its one copy into the block queue, against the
// baseline of copying the same 1024 bytes into a 64 KiB buffer.
//
// The goal: at line rate (a gigabit link carries ~115,000 such packets a
// second; the native receive path ~1,000,000) the handling must stay a
// small multiple of the bare copy.
#include <benchmark/benchmark.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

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

// A read of a huge range in flight; packets arrive in sequence and the host
// drains the queue every 64 packets, as a host that keeps up does.
void HandleDataPacket(benchmark::State& state) {
    link_testing::SetLogSink(&NoLog);
    auto stream = std::make_unique<CZavDataStrm>();
    sys::SockAddrIn unit{};
    unit.sin_family = sys::kAfInet;
    unit.sin_addr = 0x0500007F;
    unit.sin_port = sys::HostToNet16(kZavPort);
    stream->m_ZavAddr = unit;
    stream->m_CurPkt.bAccess = 1;
    stream->m_CurPkt.qwCount = int64_t(1) << 60;
    stream->m_CurPkt.bCmd = StrmPktCmd_AccessData;
    std::vector<uint8_t> packet = DataDatagram(0);
    int64_t lba = 0;
    for (auto _ : state) {
        StoreLe64(&packet[11], uint64_t(lba));
        stream->HandleStrmDrvPkt(packet.data(), int(packet.size()), unit);
        lba += 2;
        if ((lba & 127) == 0) {
            while (stream->m_BlockArray.GetFirstBlock() != nullptr)
                stream->m_BlockArray.RemoveFirstBlock();
        }
    }
    state.SetItemsProcessed(state.iterations());
    stream->m_CurPkt.bCmd = 0;
    link_testing::SetLogSink(nullptr);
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
        for (auto& [name, ns] : m_ns)
            if (name != "BaselineCopy" && base > 0)
                std::printf("%s: %.1fx the baseline copy (%.1f ns vs %.1f ns per packet; %.0f "
                            "packets/s on one core)\n",
                            name.c_str(), ns / base, ns, base, 1e9 / ns);
    }

private:
    std::map<std::string, double> m_ns;
};

}  // namespace

BENCHMARK(BaselineCopy);
BENCHMARK(HandleDataPacket);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
