// The unit's behaviour.
#include "peer/unit.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace peer {

namespace {
constexpr Micros kRestartWithin = 20'000;  // a restart comes within 20 ms of the request

struct Dotted {
    char text[24];
    explicit Dotted(const Endpoint& e) {
        const uint32_t a = e.addr;
        std::snprintf(text, sizeof text, "%u.%u.%u.%u:%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255,
                      a & 255, e.port);
    }
};
}  // namespace

Unit::Unit(const UnitParams& params, Storage& storage, Output& out, Rng rng)
    : m_params(params), m_storage(storage), m_out(out), m_rng(rng) {}

void Unit::Log(Micros now, const char* format, ...) {
    if (!m_out.LogOn()) return;
    char line[480];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    m_out.Line(now, line);
}

bool Unit::Busy() const { return m_phase != Phase::Idle || !m_inbox.empty() || m_bServeDue; }

bool Unit::Silent(Micros now) const {
    if (!m_params.silence || !m_bOpStreamed) return false;
    const Micros from = m_opFirstData + m_params.silenceStart;
    return now >= from && now < from + m_params.silenceLen;
}

bool Unit::Streaming(Micros now) const {
    return m_phase == Phase::Streaming && !Vanished(now) && !Silent(now);
}

void Unit::Produce(Micros now) { StreamNext(now); }

Micros Unit::StalledUntil(Micros now) const {
    if (Vanished(now)) return m_vanishUntil;
    if (Silent(now)) return m_opFirstData + m_params.silenceStart + m_params.silenceLen;
    return -1;
}

void Unit::Receive(const uint8_t* d, size_t length, const Endpoint& from, Micros now) {
    char src[24] = "";
    if (m_out.LogOn()) std::memcpy(src, Dotted(from).text, sizeof src);
    const char* name = m_params.name.c_str();
    if (length < kHeaderSize || d[0] != kProtocol) {
        Log(now, "%s: ignored datagram of %llu bytes from %s (bad header)", name, (unsigned long long)length, src);
        return;
    }
    if (Vanished(now)) {
        Log(now, "%s: vanished, ignored datagram from %s", name, src);
        return;
    }
    const uint16_t packetType = Get16(d + 4);
    if (packetType == type::kDiscoverService) {
        Log(now, "%s: discovery from %s", name, src);
        Announce(from, now);
        return;
    }
    if (packetType != type::kStrmDrv || length < kRecordEnd) {
        Log(now, "%s: ignored datagram type %u of %llu bytes from %s", name, packetType, (unsigned long long)length, src);
        return;
    }
    const Record r = DecodeRecord(d, length);
    switch (r.cmd) {
        case cmd::kStatus: {
            Record reply;
            reply.cmd = cmd::kStatus;
            reply.access = Busy() ? 2 : m_params.idleState;
            if (m_params.statusShowsPosition &&
                (m_phase == Phase::Streaming || m_phase == Phase::RespondingRead)) {
                const int64_t end = std::min(m_qwEnd, Units(m_job.req.sectorSize));
                reply.lba = m_qwNext;
                reply.count = std::max<int64_t>(0, end - m_qwNext);
                reply.sectorSize = m_job.req.sectorSize;
            }
            Log(now, "%s: status request from %s, state %u", name, src, reply.access);
            Reply(reply, from, now);
            break;
        }
        case cmd::kCancel: {
            Log(now, "%s: cancel from %s", name, src);
            Stop();
            m_inbox.clear();
            Record reply;
            reply.cmd = cmd::kCancel;
            Reply(reply, from, now);
            break;
        }
        case cmd::kAccessData: {
            Job job;
            job.req = r;
            job.from = from;
            if (r.access == kAccessWrite) {
                ++m_nWriteRequests;
                job.data.assign(d + kRecordEnd, d + length);
            } else if (r.access != kAccessSummaryMap) {
                ++m_nReadRequests;
            }
            m_inbox.push_back(std::move(job));
            if (m_phase == Phase::Streaming || m_phase == Phase::RespondingRead) {
                Log(now, "%s: a new request ends the stream at %lld", name, (long long)m_qwNext);
                Stop();
            }
            if (m_phase == Phase::Idle) ServeLater(now);
            break;
        }
        default:
            Log(now, "%s: ignored command %u from %s", name, r.cmd, src);
            break;
    }
}

// Ends the job in hand; its pending timers are ignored from here on.
void Unit::Stop() {
    ++m_nGen;
    m_job.data.clear();
    m_phase = Phase::Idle;
}

void Unit::ServeLater(Micros now) {
    if (m_bServeDue || m_inbox.empty()) return;
    m_bServeDue = true;
    m_out.Schedule(now + m_params.requestLatency, Timer::Serve, 0);
}

void Unit::OnTimer(Timer timer, uint32_t arg, Micros now) {
    switch (timer) {
        case Timer::Serve:
            m_bServeDue = false;
            if (m_phase == Phase::Idle) Serve(now);
            break;
        case Timer::Stream:
            if (arg == m_nGen && m_phase == Phase::Streaming) StreamNext(now);
            break;
        case Timer::Written:
            if (arg == m_nGen && m_phase == Phase::Writing) Written(now);
            break;
        case Timer::Respond:
            if (arg != m_nGen || (m_phase != Phase::RespondingRead && m_phase != Phase::RespondingMap)) break;
            if (Silent(now)) {  // it waits for the silence to end
                m_out.Schedule(StalledUntil(now), Timer::Respond, m_nGen);
                break;
            }
            Respond(now);
            break;
        case Timer::Restart:
            if (arg == m_nGen && m_phase != Phase::Idle) Restart(now);
            break;
        case Timer::Back:
            Log(now, "%s: back after vanishing", m_params.name.c_str());
            break;
    }
}

void Unit::Serve(Micros now) {
    if (m_inbox.empty()) return;
    m_job = std::move(m_inbox.front());
    m_inbox.pop_front();
    ++m_nGen;
    const Record& r = m_job.req;
    m_wCode = 0;
    if (m_rng.Chance(m_params.restart))
        m_out.Schedule(now + m_rng.Range(0, kRestartWithin), Timer::Restart, m_nGen);
    if (r.access == kAccessWrite) {
        m_phase = Phase::Writing;
        m_out.Schedule(now + m_params.writeLatency, Timer::Written, m_nGen);
    } else if (r.access == kAccessSummaryMap) {
        if (m_out.LogOn())
            Log(now, "%s: summary map request from %s, %llu entries", m_params.name.c_str(),
                Dotted(m_job.from).text, (unsigned long long)m_params.summary.size());
        m_phase = Phase::RespondingMap;
        m_out.Schedule(now + m_params.mapDelay, Timer::Respond, m_nGen);
    } else {
        const bool continued = (r.flags & kFlagContinued) != 0;
        if (!continued) {
            m_bOpStreamed = false;
            m_bOpTouchedBad = false;
            m_bOpReadFailed = false;
        }
        Log(now, "%s: read%s access=%u lba=%" PRId64 " count=%" PRId64 " ss=%u flags=0x%04X",
            m_params.name.c_str(), continued ? " (continued)" : "", r.access, r.lba, r.count,
            r.sectorSize, r.flags);
        m_qwNext = r.lba;
        if ((r.sectorSize != 512 && r.sectorSize != 1) || r.count < 0 || r.lba < 0) {
            m_wCode = m_params.codes.badRequest;
            m_qwEnd = m_qwNext;
            Log(now, "%s: malformed read, wError=0x%04X", m_params.name.c_str(), m_wCode);
        } else {
            m_qwEnd = r.count > INT64_MAX - r.lba ? INT64_MAX : r.lba + r.count;
        }
        m_phase = Phase::Streaming;
        if (m_qwNext < std::min(m_qwEnd, Units(r.sectorSize))) m_out.StreamStarts(m_job.from);
        if (!m_params.pulled) StreamNext(now);
    }
}

void Unit::StreamNext(Micros now) {
    // A request waiting behind the stream ends it, as one that arrives does.
    if (!m_inbox.empty()) {
        Stop();
        ServeLater(now);
        return;
    }
    const Record& r = m_job.req;
    const int64_t units = Units(r.sectorSize);
    const int64_t limit = std::min(m_qwEnd, units);
    int64_t n = std::min<int64_t>(FrameUnits(r.sectorSize), limit - m_qwNext);
    // Only the first two units' status bytes ride in a packet: a bad
    // sector is never a packet's third unit.
    if (r.sectorSize == 512)
        for (int64_t i = 2; i < n; ++i)
            if (m_storage.Status(m_qwNext + i) != 0) {
                n = i;
                break;
            }
    if (n > 0 && m_params.bad == BadSectors::StopAtBad) {
        // The packet ends before the first unit of a bad sector.
        const int64_t perSector = r.sectorSize == 1 ? 512 : 1;
        for (int64_t u = m_qwNext; u < m_qwNext + n; u = (u / perSector + 1) * perSector)
            if (m_storage.Status(u / perSector) != 0) {
                n = u - m_qwNext;
                if (n == 0) m_wCode = m_params.codes.badSector;
                break;
            }
    }
    if (n <= 0) {
        EndStream(now);
        return;
    }
    if (m_rng.Chance(m_params.interim)) {
        Record still = r;
        still.cmd = cmd::kAccessData;
        still.error = 0x0004;
        SendNow(still, nullptr, 0, m_job.from, now);
    }
    Record p;
    p.cmd = cmd::kData;
    p.access = m_rng.Chance(m_params.kindZero) ? 0 : r.access;
    p.lba = m_qwNext;
    p.count = n;
    p.sectorSize = r.sectorSize;
    if (r.sectorSize == 512) {
        p.status0 = m_storage.Status(m_qwNext);
        p.status1 = n > 1 ? m_storage.Status(m_qwNext + 1) : 0;
    } else if (m_params.byteUnitStatus) {
        p.status0 = m_storage.Status(m_qwNext / 512);
        p.status1 = n > 1 ? m_storage.Status((m_qwNext + 1) / 512) : 0;
    }
    const int64_t firstSector = r.sectorSize == 1 ? m_qwNext / 512 : m_qwNext;
    const int64_t lastSector = r.sectorSize == 1 ? (m_qwNext + n - 1) / 512 : m_qwNext + n - 1;
    if (m_params.bad == BadSectors::ErrorAtEnd && (m_params.stickyBad || m_wCode == 0) &&
        m_storage.TouchesBad(firstSector, lastSector)) {
        if (m_params.stickyBad)
            m_bOpTouchedBad = true;
        else
            m_wCode = m_params.codes.badSector;
    }
    const int64_t offset = r.sectorSize == 1 ? m_qwNext : m_qwNext * 512;
    const size_t length = size_t(n) * r.sectorSize;
    uint8_t* payload = m_tx + kRecordEnd;
    if (!m_storage.Read(offset, payload, length)) {
        Log(now, "%s: read error at byte %" PRId64, m_params.name.c_str(), offset);
        m_bOpReadFailed = true;
        EndStream(now);
        return;
    }
    const uint8_t mask = m_params.kindMasks ? KindMask(r.access) : 0;
    if (mask)
        for (size_t i = 0; i < length; ++i) payload[i] ^= mask;
    WriteRecord(p, uint16_t(kRecordEnd + length), m_tx);
    Emit(m_tx, kRecordEnd + length, now, SendInfo{true, m_nGen, m_job.from, true, false}, now);
    if (!m_bOpStreamed) {  // the silence is timed from this packet, which still goes out
        m_bOpStreamed = true;
        m_opFirstData = now;
    }
    m_qwNext += n;
    ++m_nDataPackets;
    if (m_params.vanish && !m_bVanishUsed && m_nDataPackets >= m_params.vanishAfterPackets) {
        Vanish(now);
        return;
    }
    if (!m_params.pulled) m_out.Schedule(now + m_params.packetInterval, Timer::Stream, m_nGen);
}

// The stream has sent what it will: the response follows, its code settled now.
void Unit::EndStream(Micros now) {
    const Codes& c = m_params.codes;
    const bool pastEnd = m_qwEnd > Units(m_job.req.sectorSize) &&
                         (!m_params.pastEndAsked || m_qwEnd > m_job.req.lba);
    if (m_params.pastEndFirst && pastEnd && m_wCode != c.badRequest) m_wCode = c.pastEnd;
    if (m_wCode == 0 && m_bOpReadFailed) m_wCode = c.readFailed;
    if (m_wCode == 0 && pastEnd) m_wCode = c.pastEnd;
    if (m_wCode == 0 && m_bOpTouchedBad) m_wCode = c.badSector;
    m_phase = Phase::RespondingRead;
    m_out.Schedule(now + m_params.responseDelay, Timer::Respond, m_nGen);
}

void Unit::Written(Micros now) {
    const Record& r = m_job.req;
    const uint8_t* data = m_job.data.data();
    const size_t dataLength = m_job.data.size();
    const int64_t ss = r.sectorSize;
    uint16_t code = 0;
    const int64_t limit = ss == 1 ? 1000 : 2;
    // Written nowhere, its acknowledgement naming another chunk.
    const bool wrong = m_rng.Chance(m_params.wrongEcho);
    const bool malformed =
        (ss != 512 && ss != 1) || r.lba < 0 || r.count < 1 ||
        (m_params.lenientChunks ? r.count > int64_t(dataLength) / ss
                                : r.count > limit || dataLength != size_t(r.count) * size_t(ss));
    const int64_t units = Units(r.sectorSize);
    if (malformed) {
        code = m_params.codes.badRequest;
    } else if (r.lba >= units || r.count > units - r.lba) {
        code = m_params.codes.writeRange;
    } else if (!wrong) {
        m_out.Writing(r, data, now);
        code = m_storage.Write(ss == 1 ? r.lba : r.lba * 512, data, size_t(r.count * ss));
    }
    Log(now, "%s: write lba=%" PRId64 " count=%" PRId64 " ss=%u (%llu data bytes), wError=0x%04X",
        m_params.name.c_str(), r.lba, r.count, r.sectorSize, (unsigned long long)dataLength, code);
    Record ack;
    ack.cmd = cmd::kAccessData;
    ack.access = kAccessWrite;
    ack.error = code;
    if (m_params.echo) {
        ack.lba = r.lba;
        ack.count = r.count;
        ack.sectorSize = r.sectorSize;
        ack.flags = r.flags;
    }
    if (wrong) {
        // Another LBA, or the same with another count; never one a chunk of
        // a write may have (that would be a unit writing a chunk in another
        // chunk's place, which no answer shows).
        if (m_rng.Chance(0.5)) {
            ack.lba = r.lba + (int64_t(1) << 40);
            ack.count = r.count;
        } else {
            ack.lba = r.lba;
            ack.count = limit + 1;
        }
        ack.sectorSize = r.sectorSize;
    }
    // Nothing in an acknowledgement that echoes nothing tells two apart: a
    // network must never duplicate one.
    SendNow(ack, nullptr, 0, m_job.from, now, m_params.echo);
    m_job.data.clear();
    m_phase = Phase::Idle;
    ServeLater(now);
}

void Unit::Respond(Micros now) {
    const Record& r = m_job.req;
    if (m_phase == Phase::RespondingMap) {
        Record map;
        map.cmd = cmd::kSummaryMap;
        map.access = kAccessSummaryMap;
        const size_t n = BuildSummaryMap(map, m_params.summary.data(), m_params.summary.size(), m_tx);
        Emit(m_tx, n, now, SendInfo{false, m_nGen, m_job.from, true, false}, now);
    } else {
        Record resp = r;
        resp.cmd = cmd::kAccessData;
        resp.error = m_wCode;
        Log(now, "%s: read lba=%" PRId64 " count=%" PRId64 " done, wError=0x%04X",
            m_params.name.c_str(), r.lba, r.count, m_wCode);
        SendNow(resp, nullptr, 0, m_job.from, now);
    }
    m_phase = Phase::Idle;
    ServeLater(now);
}

void Unit::Emit(const uint8_t* buf, size_t len, Micros at, const SendInfo& info, Micros now) {
    if (Vanished(now) || Silent(now)) {
        if (!info.data) {
            const char* what = buf[4] == type::kStrmDrv ? "record"
                               : buf[4] == type::kZavInfo ? "announcement"
                                                          : "firmware-service record";
            if (buf[4] == type::kStrmDrv) {
                switch (buf[kOffCmd]) {
                    case cmd::kStatus: what = "status"; break;
                    case cmd::kAccessData: what = "access response"; break;
                    case cmd::kSummaryMap: what = "summary map"; break;
                    case cmd::kCancel: what = "cancel response"; break;
                    default: break;
                }
            }
            Log(now, "%s: %s, %s not sent", m_params.name.c_str(), Vanished(now) ? "vanished" : "silent",
                what);
        }
        return;
    }
    m_out.Send(buf, len, at, info);
}

void Unit::SendNow(const Record& r, const uint8_t* payload, size_t n, const Endpoint& dst,
                   Micros now, bool mayCopy) {
    const uint16_t length = EncodeRecord(r, payload, n, m_tx);
    Emit(m_tx, length, now, SendInfo{r.cmd == cmd::kData, m_nGen, dst, mayCopy, false}, now);
}

// A status or cancel reply, which leaves the unit replyLatency from now.
void Unit::Reply(const Record& r, const Endpoint& dst, Micros now) {
    const uint16_t length = EncodeRecord(r, nullptr, 0, m_tx);
    Emit(m_tx, length, now + m_params.replyLatency, SendInfo{false, m_nGen, dst, true, true}, now);
}

void Unit::Announce(const Endpoint& dst, Micros now) {
    if (Vanished(now)) return;
    const AnnounceTexts texts{m_params.text1, m_params.text2, m_params.source1, m_params.source2};
    Emit(m_tx, BuildAnnouncement(texts, m_tx), now, SendInfo{false, m_nGen, dst, true, false}, now);
    for (const FwService& fw : m_params.fwservice)
        Emit(m_tx, BuildFwService(fw, m_tx), now, SendInfo{false, m_nGen, dst, true, false}, now);
}

// The unit forgets what it was doing and what waits, and announces itself.
void Unit::Restart(Micros now) {
    ++m_nRestarts;
    Log(now, "%s: restarts", m_params.name.c_str());
    Stop();
    m_inbox.clear();
    Announce(m_job.from, now);
}

void Unit::Vanish(Micros now) {
    m_bVanishUsed = true;
    m_vanishUntil = now + m_params.vanishLen;
    Stop();
    m_inbox.clear();
    m_out.Vanished();
    Log(now, "%s: vanished after %" PRIu64 " data packets, back in %lld ms", m_params.name.c_str(),
        m_nDataPackets, (long long)(m_params.vanishLen / 1000));
    m_out.Schedule(m_vanishUntil, Timer::Back, 0);
}

// Units in the next packet of a stream of `sectorSize` units.
int64_t Unit::FrameUnits(uint16_t sectorSize) {
    const int64_t framing = sectorSize == 1 ? m_params.packetBytes : m_params.packetUnits;
    if (framing <= 0) return sectorSize == 1 ? 1000 : 2;
    const int64_t fit = int64_t(kMaxDatagram - kRecordEnd) / sectorSize;
    const int64_t most = std::clamp<int64_t>(framing, 1, fit);
    return m_params.varyFraming ? m_rng.Range(1, most) : most;
}

}  // namespace peer
