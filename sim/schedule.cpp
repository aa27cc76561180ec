// The random run of a seed.
#include "sim/schedule.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>

namespace sim {

namespace {

// Draws the faults of one direction. RandomRun calls it twice with the same base delay, and each
// call varies it by up to a tenth, so the two directions differ a little. Every draw comes from
// the run's one generator: a draw added, dropped or moved here changes everything that existing
// seeds draw afterwards.
PathFaults RandomPath(Rng& rng, Micros delay) {
    PathFaults f;
    f.delay = std::max<Micros>(1, delay + rng.Range(-delay / 10, delay / 10));
    const uint64_t j = rng.Below(10);
    // Four paths in ten have no jitter, four have up to half their delay, and two have up to 5 ms
    // whatever the distance, which on a 50 us link is a hundred times the delay.
    f.jitter = j < 4 ? 0 : j < 8 ? rng.Range(0, std::max<Micros>(1, delay / 2)) : rng.Range(0, Ms(5));
    // Without jitter the Chance call is skipped, so the generator does not advance and the later
    // draws take other numbers.
    f.reorder = f.jitter > 0 && rng.Chance(0.3);
    const uint64_t l = rng.Below(10);
    // Four in ten lose nothing, four lose 0.1 to 2% and two lose 2 to 10%.
    f.loss = l < 4 ? 0 : l < 8 ? 0.001 + rng.Unit() * 0.019 : 0.02 + rng.Unit() * 0.08;
    f.duplicate = rng.Chance(0.3) ? 0.001 + rng.Unit() * 0.049 : 0;
    if (rng.Chance(0.3)) {
        f.holdBack = 0.001 + rng.Unit() * 0.02;
        f.holdBackMax = rng.Range(Ms(1), Ms(200));
    }
    return f;
}

}  // namespace

RunSpec RandomRun(uint64_t seed) {
    Rng rng(seed);
    RunSpec s;
    s.seed = seed;
    s.diskSectors = rng.LogRange(64, 8192);
    if (rng.Chance(0.3)) {
        const int64_t n = rng.Range(1, 6);
        for (int64_t i = 0; i < n; ++i) s.badSectors.push_back(rng.Range(0, s.diskSectors - 1));
    }

    // A share of runs reads far more than the read's window holds (131,072
    // sectors, 1 Mi byte units), several times round, over a lossy path.
    const bool big = rng.Chance(0.01);
    if (big) {
        s.diskSectors = rng.Range(140000, 600000);
        s.maxEvents = 12'000'000;
    }

    UnitParams& u = s.unit;
    u.echo = rng.Chance(0.5);
    u.requestLatency = rng.LogRange(1, 300);
    u.packetInterval = rng.LogRange(1, 200);
    const uint64_t w = rng.Below(10);
    u.writeLatency = w < 7 ? rng.LogRange(5, Ms(5)) : w < 9 ? rng.Range(Ms(5), Ms(100)) : rng.Range(Ms(200), Ms(400));
    u.responseDelay = rng.Chance(0.8) ? rng.Range(0, 100) : rng.Range(0, Ms(50));
    u.replyLatency = rng.LogRange(1, 200);
    u.bad = BadSectors(rng.Below(3));
    u.idleState = rng.Chance(0.9) ? 1 : uint8_t(std::array<int, 4>{0, 3, 7, 255}[rng.Below(4)]);
    // The freedoms the protocol leaves a unit: how it frames its streams,
    // what kind its data packets name, what its acknowledgements echo,
    // whether it restarts.
    if (rng.Chance(0.6)) {
        u.packetUnits = rng.Range(1, 3);
        u.packetBytes = rng.LogRange(1, 1564);
        u.varyFraming = rng.Chance(0.5);
    }
    const uint64_t z = rng.Below(10);
    u.kindZero = z < 8 ? 0 : z < 9 ? 0.5 : 1;
    const uint64_t e = rng.Below(25);
    u.wrongEcho = e < 22 ? 0 : e < 24 ? 0.01 + rng.Unit() * 0.3 : 1;
    if (!u.echo) u.wrongEcho = 0;  // an echo of another chunk shows a unit that echoes
    u.restart = rng.Chance(0.15) ? 0.002 + rng.Unit() * 0.05 : 0;
    u.interim = rng.Chance(0.1) ? 0.001 + rng.Unit() * 0.02 : 0;

    // The distance: mostly a LAN, sometimes across a site, sometimes far away.
    const uint64_t d = rng.Below(10);
    const Micros delay = d < 6 ? rng.Range(50, 500) : d < 9 ? rng.Range(500, Ms(10)) : rng.Range(Ms(10), Ms(60));
    s.toUnit = RandomPath(rng, delay);
    s.toHost = RandomPath(rng, delay);
    if (big) s.toHost.loss = std::max(s.toHost.loss, 0.002 + rng.Unit() * 0.02);
    if (rng.Chance(0.15)) {
        // Every cancel is lost: the unit streams on.
        PathRule lose;
        lose.cmd = cmd::kCancel;
        s.toUnit.rules.push_back(lose);
    }

    HostParams& h = s.host;
    const uint64_t b = rng.Below(20);
    h.receiveBuffer = b < 12 ? 8 << 20 : b < 17 ? int32_t(rng.Range(256 << 10, 2 << 20)) : int32_t(rng.Range(16 << 10, 128 << 10));
    h.datagramOverhead = rng.Chance(0.5) ? 0 : 768;
    const uint64_t c = rng.Below(20);
    h.receiveCost = c < 14 ? rng.Range(1, 5) : c < 19 ? rng.Range(5, 50) : rng.Range(50, 300);
    h.drainMean = rng.LogRange(Ms(1), Ms(50));
    if (rng.Chance(0.2)) h.sendFailure = 0.001 + rng.Unit() * 0.03;
    if (rng.Chance(0.3)) {
        s.stray.mean = rng.LogRange(Ms(1), Ms(200));
        // Some come within the time a reply may trail, some seconds late.
        s.stray.lateMax = rng.Chance(0.5) ? rng.Range(0, Ms(200)) : rng.Range(Ms(300), Ms(3000));
        s.stray.status = rng.Unit() * 0.6;
    }
    // Units per data packet at the least (on average with varying framing):
    // a read's packets stay within a few hundred thousand.
    const int64_t fewest512 = u.packetUnits <= 0 ? 2 : u.varyFraming ? std::max<int64_t>(1, (u.packetUnits + 1) / 2) : u.packetUnits;
    const int64_t fewestBytes = u.packetBytes <= 0 ? 1000 : u.varyFraming ? std::max<int64_t>(1, (u.packetBytes + 1) / 2) : u.packetBytes;

    const int n = int(rng.Range(2, 8));
    for (int i = 0; i < n; ++i) {
        OpSpec op;
        const uint64_t k = rng.Below(100);
        const bool bytes = rng.Chance(0.1);
        op.sectorSize = bytes ? 1 : 512;
        const int64_t diskUnits = bytes ? s.diskSectors * 512 : s.diskSectors;
        if (k < 55) {
            op.kind = OpSpec::Kind::Read;
            op.nAccess = rng.Chance(0.85) ? 1 : std::array<int, 4>{0, 2, 4, 7}[rng.Below(4)];
            op.count = bytes ? rng.LogRange(1, 20000) : rng.LogRange(1, 4000);
            if (big || rng.Chance(0.02)) {
                // Byte-unit reads of millions of units; sector reads of most of a big disk.
                op.count = bytes ? rng.LogRange(20000, std::min<int64_t>({diskUnits, 4 << 20, 200000 * fewestBytes}))
                                 : rng.LogRange(4000, std::min<int64_t>(diskUnits, 200000 * fewest512));
            }
        } else if (k < 85) {
            op.kind = OpSpec::Kind::Write;
            op.count = bytes ? rng.LogRange(1, 8000) : rng.LogRange(1, 600);
            if (u.writeLatency >= Ms(5)) op.count = std::min<int64_t>(op.count, bytes ? 3000 : 40);
        } else if (k < 93) {
            op.kind = OpSpec::Kind::Summary;
            op.sectorSize = 512;
        } else if (k < 96) {
            op.kind = OpSpec::Kind::Cancel;
        } else {
            // A datagram that belongs to no running operation.
            op.kind = OpSpec::Kind::Inject;
            op.fromOther = rng.Chance(0.3);
            Record& r = op.inject;
            r.cmd = uint8_t(std::array<int, 7>{cmd::kData, cmd::kAccessData, cmd::kAccessData, cmd::kStatus,
                                               cmd::kSummaryMap, cmd::kCancel, 9}[rng.Below(7)]);
            r.access = uint8_t(rng.Below(8));
            r.lba = rng.Range(0, s.diskSectors);
            r.count = rng.Range(0, 3);
            r.sectorSize = 512;
            r.error = rng.Chance(0.5) ? 0 : uint16_t(rng.Below(0x200));
            if (r.cmd == cmd::kData) op.payload.assign(size_t(r.count) * 512, uint8_t(rng.Below(256)));
            if (r.cmd == cmd::kSummaryMap) op.payload = {7, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        }
        if (op.kind == OpSpec::Kind::Read || op.kind == OpSpec::Kind::Write) {
            op.lba = rng.Chance(0.85) ? rng.Range(0, std::max<int64_t>(0, diskUnits - op.count))
                                      : rng.Range(0, diskUnits + 16);
        }
        const uint64_t g = rng.Below(10);
        op.gap = g < 4 ? 0 : g < 7 ? rng.Range(0, Ms(5)) : rng.Range(0, Ms(300));
        if (i > 0 && op.kind <= OpSpec::Kind::Summary && s.ops.back().kind <= OpSpec::Kind::Summary &&
            rng.Chance(0.06)) {
            op.replace = true;
            op.gap = rng.Range(0, Ms(20));
        }
        if (op.kind <= OpSpec::Kind::Summary && rng.Chance(0.15)) op.cancelAfter = rng.LogRange(1, Ms(300));
        // After a cancelled read, a read of the other unit size where its
        // stream may still be: the stream's units are not this read's.
        if (op.kind == OpSpec::Kind::Read && !op.replace && i > 0 && s.ops.back().kind == OpSpec::Kind::Read &&
            s.ops.back().cancelAfter >= 0 && rng.Chance(0.3)) {
            op.sectorSize = s.ops.back().sectorSize == 1 ? 512 : 1;
            op.count = rng.LogRange(1, 200);
            op.lbaFromStream = true;
            op.lba = 2 * rng.Range(0, 20);
            op.gap = rng.Range(0, Ms(2));
        }
        // After a cancelled read, a read of no units (0 or less) where its
        // stream may still be: the unit streams on, the read hands none over.
        if (op.kind == OpSpec::Kind::Read && !op.replace && i > 0 && s.ops.back().kind == OpSpec::Kind::Read &&
            s.ops.back().cancelAfter >= 0 && op.sectorSize == s.ops.back().sectorSize && rng.Chance(0.3)) {
            op.count = rng.Range(-2, 0);
            op.lbaFromStream = true;
            op.lba = 2 * rng.Range(0, 20);
            op.gap = rng.Range(0, Ms(2));
        }
        // After a cancelled read, a write where its stream may still be.
        if (op.kind == OpSpec::Kind::Write && !op.replace && i > 0 && s.ops.back().kind == OpSpec::Kind::Read &&
            s.ops.back().cancelAfter >= 0 && op.sectorSize == s.ops.back().sectorSize && rng.Chance(0.5)) {
            op.lbaFromStream = true;
            op.lba = 2 * rng.Range(0, 20);
            op.gap = rng.Range(0, Ms(2));
        }
        s.ops.push_back(std::move(op));
    }
    // Drawn apart, so that the draws above stay those of earlier runs:
    // a host whose buffer holds less than the system reports.
    Rng apart(seed ^ 0x6A09E667F3BCC909ull);
    if (apart.Chance(0.05)) {
        s.host.reportedBuffer = 8 << 20;
        s.host.receiveBuffer = int32_t(apart.Range(64 << 10, 1 << 20));
    }
    return s;
}

RunSpec RecoveryRun(Micros delay, double loss, uint64_t seed) {
    RunSpec s;
    s.seed = seed;
    s.diskSectors = 16384;
    s.unit.packetInterval = 50;
    s.toUnit.delay = s.toHost.delay = delay;
    s.toUnit.loss = s.toHost.loss = loss;
    s.host.receiveBuffer = 32 << 20;
    s.host.drainMean = Ms(1);
    OpSpec read;
    read.kind = OpSpec::Kind::Read;
    read.count = s.diskSectors;
    s.ops = {read};
    return s;
}

std::string DescribeRun(const RunSpec& s) {
    char text[900];
    const auto path = [](const PathFaults& f) {
        char t[160];
        std::snprintf(t, sizeof t, "delay %lld us +%lld%s, loss %.3f, dup %.3f, hold %.3f/%lld ms%s", (long long)f.delay,
                      (long long)f.jitter, f.reorder ? " reordering" : "", f.loss, f.duplicate, f.holdBack,
                      (long long)(f.holdBackMax / 1000), f.rules.empty() ? "" : ", scripted faults");
        return std::string(t);
    };
    std::snprintf(text, sizeof text,
                  "disk %lld sectors, %zu bad (%s); unit %s, write %lld us, packet every %lld us, idle state %d; "
                  "to unit: %s; to host: %s; host buffer %d bytes%s, %lld us per datagram; %zu steps; "
                  "framing %lld/%lld%s, kind 0 %.1f, wrong echo %.2f, restart %.3f, send failure %.3f, "
                  "strays every %lld ms up to %lld ms late",
                  (long long)s.diskSectors, s.badSectors.size(),
                  s.unit.bad == BadSectors::StatusOnly ? "status only"
                  : s.unit.bad == BadSectors::ErrorAtEnd ? "error at end" : "stop at bad",
                  s.unit.echo ? "echoes" : "does not echo", (long long)s.unit.writeLatency,
                  (long long)s.unit.packetInterval, s.unit.idleState, path(s.toUnit).c_str(), path(s.toHost).c_str(),
                  s.host.receiveBuffer, s.host.reportedBuffer > 0 ? (" (reports " + std::to_string(s.host.reportedBuffer) + ")").c_str() : "", (long long)s.host.receiveCost, s.ops.size(), (long long)s.unit.packetUnits,
                  (long long)s.unit.packetBytes, s.unit.varyFraming ? " varying" : "", s.unit.kindZero, s.unit.wrongEcho,
                  s.unit.restart, s.host.sendFailure, (long long)(s.stray.mean / 1000), (long long)(s.stray.lateMax / 1000));
    return text;
}

}  // namespace sim
