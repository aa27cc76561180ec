// The protocol core: the host's requests, the dispatch of every datagram to
// the machine it concerns, the timers that belong to no one operation, and
// the summary map.
#include "link/core/link_core.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

#include "link/core/operation.h"

namespace zavcore {
namespace {
// Length of a text within its field: up to the terminator or the field's end.
int FieldText(const char* field, size_t width) {
    return int(std::find(field, field + width, '\0') - field);
}
}  // namespace

// ---- the context's senders ----

void LinkContext::Log(const char* format, ...) {
    va_list args;
    va_start(args, format);
    out->Log(format, args);
    va_end(args);
}

uint32_t LinkContext::SendRequest(StrmDrvPkt& pkt, const uint8_t* data, int64_t remaining, SentFor sentFor) {
    if (pkt.qwLba != lastSentLba) {
        lastSentLba = pkt.qwLba;
        Log("\nS=%" PRId64 "; ", pkt.qwLba);
    } else {
        Log("s");
    }
    size_t dataLength = 0;
    if (data != nullptr) {
        int64_t limit;
        if (pkt.wSectorSize == 512)
            limit = 2;
        else if (pkt.wSectorSize == 1)
            limit = 1000;
        else
            return kResultBadSectorSize;
        const int64_t chunk = std::clamp<int64_t>(remaining, 0, limit);
        pkt.qwCount = chunk;
        dataLength = size_t(chunk) * pkt.wSectorSize;
    }
    uint8_t datagram[kMaxSendDatagram];
    const uint16_t length = BuildStrmDrvDatagram(pkt, data, dataLength, datagram);
    Queue(unit, datagram, length, sentFor, nullptr, &pkt, data != nullptr);
    return 0;
}

void LinkContext::SendBare(uint8_t bCmd, SentFor sentFor, const char* success) {
    StrmDrvPkt pkt{};
    pkt.bCmd = bCmd;
    uint8_t datagram[kStrmDrvDatagramSize];
    const uint16_t length = BuildStrmDrvDatagram(pkt, nullptr, 0, datagram);
    Queue(unit, datagram, length, sentFor, success, nullptr, false);
}

void LinkContext::SendStatus(Micros now, SentFor sentFor) {
    (void)now;
    const uint8_t* a = reinterpret_cast<const uint8_t*>(&unit.sin_addr);
    char line[64];
    std::snprintf(line, sizeof line, "\nSent Status request to %u.%u.%u.%u\n", a[0], a[1], a[2], a[3]);
    SendBare(StrmPktCmd_Status, sentFor, line);
}

void LinkContext::Queue(const sys::SockAddrIn& to, const uint8_t* bytes, size_t length, SentFor sentFor,
                        const char* success, const StrmDrvPkt* request, bool data) {
    PendingSend send{};
    send.id = NextId();
    send.sentFor = sentFor;
    send.at = eventAt;
    send.op = opSerial;
    if (request != nullptr) {
        send.access = request->bAccess;
        send.lba = request->qwLba;
        send.count = request->qwCount;
        send.data = data;
    }
    if (KeepPending(send)) {
        if (out->Datagram(to, bytes, length, sentFor, send.id, success)) return;
        TakePending(send.id, send);
    }
    // No room: lost on the host as a send without buffer space would be.
    Log("send() failed: error %d\n", 10055);
}

bool StatusRequests::KeepPending(const PendingSend& send) {
    if (m_nPending == kPendingSends) return false;
    m_pending[(m_nPendingFirst + m_nPending) % kPendingSends] = send;
    ++m_nPending;
    return true;
}

bool StatusRequests::TakePending(uint32_t id, PendingSend& send) {
    for (int i = 0; i < m_nPending; ++i) {
        const int at = (m_nPendingFirst + i) % kPendingSends;
        if (m_pending[at].id != id) continue;
        send = m_pending[at];
        // Reports come in order: the first is all but always the one.
        for (int j = i; j > 0; --j)
            m_pending[(m_nPendingFirst + j) % kPendingSends] = m_pending[(m_nPendingFirst + j - 1) % kPendingSends];
        m_nPendingFirst = (m_nPendingFirst + 1) % kPendingSends;
        --m_nPending;
        return true;
    }
    return false;
}

uint64_t LinkContext::Counted(const PendingSend& send) {
    switch (send.sentFor) {
        case SentFor::Cancel:
        case SentFor::Discover:
            return 0;
        case SentFor::Status:
        case SentFor::StartProbe:
        case SentFor::FenceProbe:
            // With as many unanswered as are remembered (their replies lost on the
            // way, or a unit that stalled) the request still goes, unnumbered: its
            // reply passes for an older one's, never a newer one's. (Refused, the
            // polls of a long lossy read would stop until the unit's silence.)
            return NumberStatus(send.at);
        default:
            ++sendNumber;
            if (send.data) replySoon = true;
            if (send.access != StrmPktAccess_Write) Asked(send.lba, send.count, send.at);
            return sendNumber;
    }
}

uint64_t StatusRequests::NumberStatus(Micros at) {
    if (!MayAskStatus()) return 0;
    statusSendNumber = ++sendNumber;
    m_asks[(m_nAskFirst + m_nAsks) % kStatusAsks] = {sendNumber, at};
    ++m_nAsks;
    return sendNumber;
}

uint64_t LinkContext::AnsweredStatus(Micros heard) {
    // From a unit that does not echo, nothing but these replies tells a
    // write's answers apart: its requests are taken for lost only after the
    // silence time. So from a unit not yet known to echo: before its first
    // acknowledgement it may be either, and may be slow to answer at all.
    Micros answerTime = kLateReply + 2 * rto.Settled() + Ms(10);
    if (ackEcho != 1) answerTime = std::max(answerTime, kRepeatSilence);
    return Answered(heard, answerTime);
}

uint64_t StatusRequests::Answered(Micros heard, Micros answerTime) {
    while (m_nAsks > 0) {
        const StatusAsk ask = m_asks[m_nAskFirst];
        m_nAskFirst = (m_nAskFirst + 1) % kStatusAsks;
        --m_nAsks;
        if (heard <= ask.sentAt + answerTime) return ask.sendNumber;
    }
    return 0;
}

int StatusRequests::ForgetStatusRequests(Micros before) {
    const int outstanding = m_nAsks;
    while (m_nAsks > 0 && m_asks[m_nAskFirst].sentAt < before) {
        m_nAskFirst = (m_nAskFirst + 1) % kStatusAsks;
        --m_nAsks;
    }
    return outstanding;
}

// ---- the core ----

CLinkCore::CLinkCore(uint16_t zavPortNet)
    : m_out(new CoreOutput), m_ctx(new LinkContext(*m_out)), m_wZavPortNet(zavPortNet) {}

CLinkCore::~CLinkCore() = default;

void CLinkCore::SwapOutput(std::unique_ptr<CoreOutput>& empty) {
    std::swap(m_out, empty);
    m_ctx->out = m_out.get();
}

void CLinkCore::ResetLink() {
    if (!m_op && !m_start.pending) m_ctx->ResetLink();
}

void CLinkCore::SetReceiveBuffer(int32_t bytes) {
    // A piece of a read must fit the buffer with room to spare; the size
    // reported may be more than the system holds (Wine reports what was
    // asked for), hence the cap.
    const int64_t quarter = std::max<int64_t>(bytes / 4, 4 << 10);
    m_ctx->pieceBytes = m_ctx->firstPieceBytes = std::min(quarter, kMaxPieceBytes);
    m_ctx->pieceStep = std::min<int64_t>(quarter, 256 << 10);
    m_ctx->maxPieceBytes = kMaxGrownPieceBytes;
}

void CLinkCore::Connect(const sys::SockAddrIn& unit) {
    if (unit.sin_addr != m_ctx->unit.sin_addr) m_ctx->ackEcho = -1;
    m_ctx->unit = unit;
}
const sys::SockAddrIn& CLinkCore::Unit() const { return m_ctx->unit; }

bool CLinkCore::Active() const { return m_op != nullptr; }
bool CLinkCore::DataFlowing() const { return m_ctx->dataFlowing; }
bool CLinkCore::TakeReplySoon() { return std::exchange(m_ctx->replySoon, false); }
int64_t CLinkCore::ExpectedLba() const { return m_ctx->expectedLba; }
int64_t CLinkCore::LastSentLba() const { return m_ctx->lastSentLba; }
const SummaryMapEntry* CLinkCore::SummaryMap() const { return m_ctx->summaryMap.get(); }

int64_t CLinkCore::PieceUnits() const { return m_ctx->pieceBytes; }

OperationView CLinkCore::Inspect() const {
    OperationView view;
    if (m_op) m_op->Inspect(view);
    return view;
}

StrmDrvPkt CLinkCore::CurrentRequest() const {
    if (m_op) return m_op->Current();
    return StrmDrvPkt{};
}

uint32_t CLinkCore::AccessData(const AccessRequest& r, Micros now) {
    // Data with a negative count describe no buffer at all; refuse before
    // anything is read or changed.
    if (r.pData != nullptr && r.qwCount < 0) return kResultInvalidCount;
    m_ctx->eventAt = now;

    StrmDrvPkt pkt{};
    pkt.bCmd = StrmPktCmd_AccessData;
    pkt.bAccess = uint8_t(r.nAccess);
    pkt.wFlags = r.wFlags;
    pkt.qwLba = r.qwLba;
    pkt.qwCount = r.qwCount;
    pkt.wParam = r.wParam;
    pkt.bParam = r.bParam;
    pkt.wSectorSize = r.wSectorSize;

    const uint32_t result = m_ctx->SendRequest(pkt, r.pData, r.qwCount, SentFor::Start);
    const bool summary = r.nAccess == StrmPktAccess_SummaryMap;
    if (result != 0) {
        if (summary) m_ctx->summaryMap.reset();
        return result;
    }
    // The operation starts once its request went out (Sent).
    m_start = {true, summary, pkt, r.pData, r.qwCount};
    return 0;
}

void CLinkCore::Start(Micros now) {
    const StrmDrvPkt pkt = m_start.pkt;
    m_start.pending = false;
    // A request while another runs replaces it: the earlier one ends
    // without a result of its own, handing over what it holds, and
    // its replies may still come.
    if (m_op) {
        m_op->Close();
        m_ctx->OperationEnded(now, m_op->Current().bAccess);
        m_op.reset();
    }
    // A Status request of an earlier operation still unanswered after
    // the silence time was lost: its answer, were it to come, would make
    // the next ones seem older than they are.
    m_ctx->ForgetStatusRequests(now - kRepeatSilence);
    // A poll long overdue is due now, not at some time in the past.
    m_ctx->timers.Set(Timer::StatusPoll, std::max(m_ctx->timers.At(Timer::StatusPoll), now));
    StrmDrvPkt current = pkt;
    current.wFlags = uint16_t(current.wFlags | StrmPktFlag_Continued);
    ++m_ctx->opSerial;
    if (pkt.bAccess == StrmPktAccess_Write)
        m_op.reset(new WriteOperation(*m_ctx, current, m_start.data, m_start.remaining, now));
    else if (pkt.bAccess == StrmPktAccess_SummaryMap)
        m_op.reset(new SummaryOperation(*m_ctx, current, m_start.data, m_start.remaining, now));
    else
        m_op.reset(new ReadOperation(*m_ctx, current, m_start.data, m_start.remaining, now));
    m_out->Started();
}

uint32_t CLinkCore::Cancel(Micros now) {
    m_ctx->eventAt = now;
    // The operation ends once the request went out (Sent).
    m_ctx->SendBare(StrmPktCmd_Cancel, SentFor::Cancel);
    return 0;
}

void CLinkCore::CancelSent(Micros now) {
    if (m_op) {
        m_op->Close();
        m_ctx->OperationEnded(now, m_op->Current().bAccess);
        m_op.reset();
    } else {
        m_ctx->OperationEnded(now, m_ctx->lastAccess);
    }
    m_ctx->dataFlowing = false;
    m_out->Completed(kStatusCancelled);
    m_ctx->Log("\nOperation is interrupted. Error: %d\n", int(kStatusCancelled));
}

uint32_t CLinkCore::Discover(const sys::SockAddrIn& broadcast) {
    uint8_t datagram[kDiscoverDatagramSize];
    const size_t length = BuildDiscoverServiceDatagram(datagram);
    m_ctx->Queue(broadcast, datagram, length, SentFor::Discover,
                 "\nCZavDataStrm sent DiscoverService request to all.\n", nullptr, false);
    return 0;
}

void CLinkCore::Sent(uint32_t id, int error) {
    StatusRequests::PendingSend send;
    if (!m_ctx->TakePending(id, send)) return;
    const uint64_t number = error == 0 ? m_ctx->Counted(send) : 0;
    m_ctx->eventAt = send.at;
    switch (send.sentFor) {
        case SentFor::Start:
            if (error == 0) Start(send.at);
            if (m_start.summary) m_ctx->summaryMap.reset();
            m_start.pending = false;
            break;
        case SentFor::Cancel:
            if (error == 0) CancelSent(send.at);
            break;
        case SentFor::Discover:
            break;
        default:
            if (m_op && send.op == m_ctx->opSerial) {
                m_op->Sent(send.sentFor, number, send.at);
                Finish(send.at);
            }
            break;
    }
    Arm();
}

void CLinkCore::AppendFailed(int64_t lba) {
    if (m_op) m_op->AppendFailed(lba);
    Arm();
}

void CLinkCore::Finish(Micros now) {
    if (!m_op || !m_op->Ended()) return;
    const uint32_t code = m_op->Code();
    m_ctx->OperationEnded(now, m_op->Current().bAccess);
    m_op.reset();
    m_ctx->dataFlowing = false;
    m_out->Completed(code);
}

void CLinkCore::OnTimer(Micros now) {
    if (!m_op) return;
    m_ctx->eventAt = now;
    if (m_ctx->timers.Due(Timer::StatusPoll, now)) {
        // The results of the timers' sends are ignored: a failed send is
        // tried again when its time comes next.
        m_ctx->timers.Set(Timer::StatusPoll, JustAfter(now + kStatusInterval));
        m_ctx->SendStatus(now);
    }
    m_op->OnTimer(now);
    Finish(now);
    Arm();
}

void CLinkCore::Arm() {
    if (m_op) m_op->ArmTimers();
}

Micros CLinkCore::NextDeadline() const {
    if (!m_op) return kNever;
    return m_ctx->timers.Earliest();
}

void CLinkCore::OnDatagram(const sys::SockAddrIn& from, const uint8_t* datagram, int length,
                           Micros now) {
    // However the datagram is handled, the timers follow.
    struct Rearm {
        CLinkCore& core;
        ~Rearm() { core.Arm(); }
    } rearm{*this};
    m_ctx->dataFlowing = false;  // the data handling sets it again
    m_ctx->eventAt = now;
    if (length <= 0 || from.sin_port != m_wZavPortNet || datagram[0] != kProtocol) return;
    const size_t n = size_t(length);
    const uint8_t type = n > 4 ? datagram[4] : 0;
    const uint8_t* payload = datagram + kPktHeaderSize;
    const size_t payloadLength = n > kPktHeaderSize ? n - kPktHeaderSize : 0;

    if (type == PktType_FwService) {
        const FwServicePkt p = DecodeFwServicePkt(payload, payloadLength);
        m_ctx->Log("\nCZavDataStrm: FwServicePkt: Cmd=%d, Key=%X, Param1=%" PRIX64 ", Param2=%" PRIX64
               ", Result1=%" PRIX64 ", data[%016" PRIX64 "]\n",
               int(p.Cmd), unsigned(p.Key), p.Param1, p.Param2, p.Result1, LoadLe64(p.data));
    } else if (type == PktType_ZavInfo) {
        // A short announcement reads as if padded with zero bytes.
        ZavInfo info{};
        std::memcpy(&info, payload, std::min(payloadLength, sizeof info));
        uint8_t address[4];
        std::memcpy(address, &from.sin_addr, 4);
        m_ctx->Log("\nCZavDataStrm: ZAV %u: %.*s %.*s\n   Source: %.*s %.*s\n",
               unsigned(LoadLe32(address)),
               FieldText(info.szZavText1, sizeof info.szZavText1), info.szZavText1,
               FieldText(info.szZavText2, sizeof info.szZavText2), info.szZavText2,
               FieldText(info.szSourceText1, sizeof info.szSourceText1), info.szSourceText1,
               FieldText(info.szSourceText2, sizeof info.szSourceText2), info.szSourceText2);
        m_out->Announced(from, info);
    } else if (type == PktType_StrmDrv) {
        // Only the connected unit drives the operation; another host or unit
        // on the network cannot put data into the image or end it.
        if (from.sin_addr != m_ctx->unit.sin_addr) return;
        HandleStrmDrv(datagram, length, now);
        Finish(now);
    }
}

void CLinkCore::HandleStrmDrv(const uint8_t* datagram, int length, Micros now) {
    if (m_op) m_op->Heard(now);
    const Micros heardBefore = std::exchange(m_ctx->heardAt, now);
    const StrmDrvPkt pkt = DecodeStrmDrvPkt(datagram, size_t(length));
    switch (pkt.bCmd) {
        case StrmPktCmd_Data: {
            // A packet whose units do not lie within the received bytes (no
            // unit size, a negative count, fewer data than it claims) is
            // dropped whole, as if the network had lost it: storing a part
            // or moving the LBAs by its count would leave a hole or a repeat
            // in the host's data. (Without a division per packet: a count
            // within the bytes keeps the product far from overflowing.)
            const int64_t dataLength = length > int(kStrmDrvDatagramSize) ? length - 36 : 0;
            if (pkt.wSectorSize == 0 || pkt.qwCount < 0 || pkt.qwCount > dataLength ||
                pkt.qwCount * pkt.wSectorSize > dataLength)
                return;
            // The unit's own stream is followed whatever runs: a break in it
            // is logged, a lost packet or a stream begun anew.
            int64_t& expected = m_ctx->expectedLba;
            const bool streamBreak = pkt.qwLba != expected;
            const bool backward = LbaBefore(pkt.qwLba, expected);
            if (streamBreak) {
                m_ctx->Log("R=%" PRId64 "(exp:%" PRId64 "); ", pkt.qwLba, expected);
                expected = pkt.qwLba;
            }
            expected = LbaAfter(expected, pkt.qwCount);
            if (!m_op) {
                m_ctx->ReadDataStillCome(now);
                m_ctx->Log(".");
                return;
            }
            m_op->OnData(datagram, pkt, streamBreak, backward, now);
            break;
        }
        case StrmPktCmd_AccessData:
            if (!m_op) {
                m_ctx->Log("\nUnexpected StrmPktCmd_AccessData Response Error: %d\n", int(pkt.wError));
                return;
            }
            m_ctx->Log("\nStrmPktCmd_AccessData Response Error: %d\n", int(pkt.wError));
            // A response that names another access kind or unit size than
            // the running operation's answers another operation (a unit
            // echoes the request it answers; one that echoes nothing leaves
            // them 0).
            if (pkt.bAccess != 0 && pkt.bAccess != m_op->Current().bAccess) return;
            if (pkt.wSectorSize != 0 && pkt.wSectorSize != m_op->Current().wSectorSize) return;
            m_op->OnAccessResponse(pkt, now);
            break;
        case StrmPktCmd_Cancel:
            m_ctx->Log("\nStrmPktCmd_Cancel Response Error: %d\n", int(pkt.wError));
            break;
        case StrmPktCmd_Status:
            m_ctx->Log("\nStrmPktCmd_Status: %d\n", int(pkt.bAccess));
            {
                const uint64_t asked = m_ctx->AnsweredStatus(heardBefore);
                if (m_op) m_op->OnStatus(pkt.bAccess, asked, now);
            }
            break;
        case StrmPktCmd_SummaryMap: {
            if (m_ctx->summaryMap) return;
            // Entries are read only as far as the received bytes reach. A
            // list that ends there without its terminator is kept with a
            // terminator of value 0 and code 0 added.
            const size_t available =
                length > int(kStrmDrvDatagramSize) ? size_t(length - 36) / sizeof(SummaryMapEntry) : 0;
            m_ctx->Log("\nStrmPktCmd_SummaryMap: ");
            size_t count = 0;
            SummaryMapEntry terminator{0, 0};
            for (; count < available; ++count) {
                const SummaryMapEntry e = DecodeSummaryMapEntry(datagram, count);
                if (e.qwValue == 0) {
                    terminator = e;
                    break;
                }
                m_ctx->Log("%02X/%" PRId64 "; ", unsigned(e.bCode), e.qwValue);
            }
            m_ctx->Log("\n");
            // Only the summary request takes the map and ends with it; a map
            // that comes while something else runs, or nothing, is a late
            // reply and changes nothing.
            if (!m_op || !m_op->TakesSummaryMap(now)) return;
            std::unique_ptr<SummaryMapEntry[]> map(new SummaryMapEntry[count + 1]);
            for (size_t i = 0; i < count; ++i) map[i] = DecodeSummaryMapEntry(datagram, i);
            map[count] = terminator;
            m_ctx->summaryMap = std::move(map);
            // No "completed" line for a map.
            const uint32_t code = pkt.wError;
            m_op.reset();
            m_ctx->OperationEnded(now, StrmPktAccess_SummaryMap);
            m_out->Completed(code);
            break;
        }
        default:
            m_ctx->Log("\nUnknown StrmDrvPkt_bCmd: %d\n", int(pkt.bCmd));
            break;
    }
}

// ---- what every operation shares ----

Operation::Operation(LinkContext& ctx, const StrmDrvPkt& current, const uint8_t* data,
                     int64_t remaining, Micros now)
    : m_ctx(ctx), m_cur(current), m_pData(data), m_qwRemaining(remaining),
      m_timers(ctx.timers) {
    m_timers.ClearOperation();
    m_timers.Set(Timer::Silence, JustAfter(now + kRepeatSilence));
}

void Operation::Inspect(OperationView& view) const {
    view.current = m_cur;
    view.writeData = m_pData;
    view.writeRemaining = m_qwRemaining;
    view.repeatAt = m_timers.At(Timer::Silence) - 1;
}

void Operation::OnData(const uint8_t*, const StrmDrvPkt&, bool, bool, Micros now) {
    m_ctx.ReadDataStillCome(now);
}

bool Operation::TakesSummaryMap(Micros) { return false; }

void Operation::Repeat(Micros) { m_ctx.SendRequest(m_cur, m_pData, m_qwRemaining); }

void Operation::OnStatus(uint8_t state, uint64_t, Micros now) {
    if (state == 1) {
        Repeat(now);
    } else if (state != 2) {
        // Another state asks again after a pause; the first such reply sets
        // it, later ones keep it.
        if (m_timers.At(Timer::Retry) == kNever) m_timers.Set(Timer::Retry, now + kStatusRetryPause);
    }
}

void Operation::OnTimer(Micros now) {
    if (m_timers.Due(Timer::Retry, now)) {
        m_timers.Clear(Timer::Retry);
        Repeat(now);
    }
    if (m_bEnded) return;
    if (m_timers.Due(Timer::Silence, now)) {
        m_timers.Set(Timer::Silence, JustAfter(now + kRepeatSilence));
        OnSilence(now);
    }
    if (m_bEnded) return;
    OnOwnTimers(now);
}

void Operation::End(uint32_t code) {
    m_bEnded = true;
    m_dwCode = code;
    // The line follows the publication, as it always did; the core
    // publishes once the handling of this event is over, so it comes first
    // here and the host's view is the same.
    m_ctx.Log("\nOperation is completed. Error: %d\n", int(code));
}

// ---- the summary map request ----

// A map request is answered by a map; an access response ends it only when
// it reports an error (the unit refused the request). A success without a
// map is another operation's late answer, as is anything soon after the
// last operation ended.
void SummaryOperation::OnAccessResponse(const StrmDrvPkt& pkt, Micros now) {
    if ((pkt.wError & kReadErrorMask) == 0 || now < m_ctx.lateRepliesUntil) return;
    m_ctx.Log("AccessData Read ERROR: %d;\n", int(pkt.wError));
    End(pkt.wError);
}

bool SummaryOperation::TakesSummaryMap(Micros now) {
    // Soon after a map request ended without its map, the map may be that
    // one's (held back by the network or the unit): the status polls ask
    // again.
    return now >= m_ctx.mapsMayTrailUntil;
}

}  // namespace zavcore
