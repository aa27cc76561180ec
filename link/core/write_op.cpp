// A write: the host's data go out in chunks (2 sectors of 512 bytes, or
// 1000 single bytes), one at a time, each acknowledged by an access
// response before the next; the acknowledgement of the last ends the write
// with its code.
//
// How acknowledgements are told apart. They carry no more than the unit's
// code and, from most units, the chunk's LBA and count (the first counted
// acknowledgement of the write shows which kind of unit this is):
// - A chunk is never sent again blind. When its acknowledgement is overdue
//   (the retransmission timeout, measured from the unit's own answers), the
//   unit is asked for its status. It goes again only when the unit, asked
//   after its last copy went out, says it is idle: then the unit has
//   answered everything it received before, so the chunk or its answer was
//   lost. A unit that says it is busy is waited for.
// - From a unit that echoes the chunk, any acknowledgement that does not
//   echo the chunk in flight is dropped: a duplicate, or the answer to an
//   earlier copy of an earlier chunk.
// - From a unit that does not, the first acknowledgement after a chunk went
//   out counts for it. When the chunk went out more than once, the answers
//   to its other copies may still come and must not count for the next one:
//   the next chunk waits until the unit, asked once every copy must have
//   reached it, says it is idle, and then for the time a reply may trail
//   another.
// - Soon after the previous operation ended, an acknowledgement may be that
//   operation's: none counts until the unit has shown that it answered all
//   of that operation, and then the first chunk goes once more. Not after
//   a read or a map request whose answers name other sectors than the
//   first chunk's, from a unit that echoes.
#include <algorithm>

#include "link/core/operation.h"

namespace zavcore {
namespace {
// Copies of a chunk in a row, each answered as another chunk's, before the
// write ends without it (as a read gives up on a unit after 32 requests).
constexpr int kUnacknowledgedCopies = 32;
}  // namespace

WriteOperation::WriteOperation(LinkContext& ctx, const StrmDrvPkt& current, const uint8_t* data,
                               int64_t remaining, Micros now)
    : Operation(ctx, current, data, remaining, now),
      m_lastCopyAt(now),
      m_nLastCopySend(ctx.sendNumber) {
    // A timeout that doubled in the last write (its unit silent, or the
    // write cancelled while it waited) does not carry over to this one.
    ctx.rto.ResetBackoff();
    if (data != nullptr) m_timers.Set(Timer::Probe, now + ctx.rto.Timeout());
    // Soon after the last operation ended, its answers may still come (a
    // slow unit may not even have taken its last requests yet), and a chunk
    // of it may still be on its way to the unit, to land after this one on
    // the same sectors. So: once everything sent before has reached the
    // unit, ask for its status; once it says it is idle it has answered
    // all of that; then, once those answers had time to arrive, the first
    // chunk goes again and counts from there.
    // After a write that ended on its last chunk's only copy, no answer is
    // left to come but a copy the network made of the last one, which from a
    // unit that echoes counts only for the same chunk. After anything else
    // (a read's or a map request's response may carry no access kind) the
    // first chunk is confirmed.
    // From a unit whose acknowledgements echo the chunk, an answer to a read
    // or a map request names that request: it passes for this chunk's only
    // if one of them asked for this very LBA and count. Then the first
    // chunk counts at once, a round trip after a read instead of two waits
    // for late replies.
    const bool sameChunk = current.qwLba == ctx.lastChunkLba && current.qwCount == ctx.lastChunkCount;
    const bool othersAnswersTellApart =
        ctx.ackEcho == 1 && !ctx.MayHaveAsked(current.qwLba, current.qwCount, now);
    const bool answersMayTrail =
        now < ctx.lateRepliesUntil &&
        (sameChunk || (ctx.lastAccess != StrmPktAccess_Write && !othersAnswersTellApart));
    if (data != nullptr && (answersMayTrail || now < ctx.copiesMayTrailUntil)) {
        m_phase = WritePhase::StartFence;
        m_timers.Set(Timer::StartProbe, now + kLateReply);
        m_timers.Clear(Timer::Probe);
    }
}

void WriteOperation::OnAccessResponse(const StrmDrvPkt& pkt, Micros now) {
    if (m_pData == nullptr) {
        m_ctx.Log("\nERROR: No data with StrmPktAccess_Write command!\n");
        End(pkt.wError);
        return;
    }
    if (m_phase == WritePhase::StartFence) return;
    const bool echoes = pkt.qwLba == m_cur.qwLba && pkt.qwCount == m_cur.qwCount;
    // A unit that does not echo leaves LBA and count 0: an answer that
    // names another chunk never acknowledges this one, and, given as a
    // write's, comes from a unit that echoes. A unit that has echoed once
    // echoes every time: what does not echo the chunk in flight is
    // another's answer.
    const bool namesAnother = !echoes && (pkt.qwLba != 0 || pkt.qwCount != 0);
    if (echoes || (namesAnother && pkt.bAccess == StrmPktAccess_Write)) m_ctx.ackEcho = 1;
    if (namesAnother) {
        if (m_ctx.ackEcho == 1) m_nAckEcho = 1;
        CopyAnsweredAsAnother();
        return;
    }
    if (m_nAckEcho < 0) {
        m_nAckEcho = echoes || m_ctx.ackEcho == 1 ? 1 : 0;
        if (m_nAckEcho == 0) m_ctx.ackEcho = 0;
    }
    if (m_nAckEcho == 1 && !echoes) {
        CopyAnsweredAsAnother();
        return;
    }
    if (Fencing()) return;  // another copy's answer
    if (m_nCopies == 0) return;  // no copy of the chunk went out: not its answer

    // A round trip is measured only on a chunk sent once: the answer to a
    // chunk sent twice could be either copy's.
    if (m_nCopies == 1)
        m_ctx.rto.Sample(now - m_lastCopyAt);
    else
        m_ctx.rto.ResetBackoff();

    // The unit refused a chunk: the write goes on, but it never ends as a
    // success; the last chunk's own error outweighs an earlier one.
    if (pkt.wError != 0 && m_wFirstError == 0) m_wFirstError = pkt.wError;
    if (m_qwRemaining == m_cur.qwCount) {
        m_ctx.lastChunkLba = m_cur.qwLba;
        m_ctx.lastChunkCount = m_cur.qwCount;
        const uint16_t code = pkt.wError != 0 ? pkt.wError : m_wFirstError;
        if (m_nAckEcho == 0) {
            // From a unit that does not echo, this may be the answer to a
            // copy the network made of the chunk before, with the last one
            // still being written: the write ends once the unit, asked when
            // the last chunk has reached it, says it is idle (asked at once:
            // the last chunk went out before this answer came).
            m_phase = WritePhase::EndFence;
            m_wEndCode = code;
            m_nFenceSend = 0;
            m_timers.Set(Timer::FenceProbe, now);
            m_timers.Clear(Timer::NextChunk);
            m_timers.Clear(Timer::Probe);
            return;
        }
        End(code);
        return;
    }
    if (m_nCopies > 1 && m_nAckEcho != 1) {
        // Every copy reaches the unit within the time a datagram may trail
        // another; ask only then, so that the idle answer comes after all.
        m_phase = WritePhase::Fence;
        m_nFenceSend = 0;
        m_timers.Set(Timer::FenceProbe, std::max(now, m_lastCopyAt + kLateReply));
        m_timers.Clear(Timer::NextChunk);
        m_timers.Clear(Timer::Probe);
        return;
    }
    NextChunk(now);
}

// A unit that answers every copy of a chunk as another chunk's (it writes
// it elsewhere) would get it again for ever: the write ends after as many
// copies in a row as a read asks for a unit it is never sent.
void WriteOperation::CopyAnsweredAsAnother() {
    if (m_nCopies == 0 || m_bCopyAnsweredAsAnother) return;
    m_bCopyAnsweredAsAnother = true;
    if (++m_nCopiesAnsweredAsAnother >= kUnacknowledgedCopies) End(ZAV_STATUS_UNACKNOWLEDGED);
}

void WriteOperation::NextChunk(Micros now) {
    m_nCopiesAnsweredAsAnother = 0;
    m_pData += m_cur.qwCount * m_cur.wSectorSize;
    m_cur.qwLba = LbaAfter(m_cur.qwLba, m_cur.qwCount);
    m_qwRemaining -= m_cur.qwCount;
    m_nCopies = 0;
    m_phase = WritePhase::Chunk;
    m_nFenceSend = 0;
    m_timers.Clear(Timer::FenceProbe);
    m_timers.Clear(Timer::NextChunk);
    SendChunk(now);
}

void WriteOperation::Close() {
    // Cancelled or replaced: its chunk may be on its way still.
    if (m_pData != nullptr) m_ctx.CopyMayTrail(m_lastCopyAt);
}

void WriteOperation::SendChunk(Micros now) {
    // The copy counts once it went out (Sent).
    if (m_ctx.SendRequest(m_cur, m_pData, m_qwRemaining, SentFor::Chunk) != 0) CopySent(0, now);
    m_timers.Set(Timer::Probe, std::max(now + m_ctx.rto.Timeout(), m_ctx.lateRepliesUntil));
}

void WriteOperation::CopySent(uint64_t number, Micros at) {
    // A copy whose send failed is a lost datagram: it is no copy to time
    // an answer from (Karn's rule) nor to place status replies against.
    if (number != 0) {
        ++m_nCopies;
        m_bCopyAnsweredAsAnother = false;
        m_lastCopyAt = at;
        m_nLastCopySend = number;
    }
    if (m_nCopies > 1) m_ctx.CopyMayTrail(at);
}

void WriteOperation::Sent(SentFor sentFor, uint64_t number, Micros at) {
    switch (sentFor) {
        case SentFor::Chunk:
            CopySent(number, at);
            break;
        case SentFor::StartProbe:
            if (m_nStartProbe == 0) m_nStartProbe = number;
            break;
        case SentFor::FenceProbe:
            // A reply to any of the fence's requests will do: each went out
            // once every copy had reached the unit.
            if (m_nFenceSend == 0) m_nFenceSend = number;
            break;
        default:
            break;
    }
}

void WriteOperation::Probe(Micros now) {
    m_ctx.SendStatus(now);
    m_ctx.rto.Backoff();
    m_timers.Set(Timer::Probe, now + m_ctx.rto.Timeout());
}

void WriteOperation::OnStatus(uint8_t state, uint64_t asked, Micros now) {
    if (m_pData == nullptr) {
        Operation::OnStatus(state, asked, now);
        return;
    }
    // A state other than busy (2) is a unit waiting for work: idle (1), or
    // another state that has the request asked again after a pause.
    if (m_phase == WritePhase::StartFence) {
        if (state != 2 && m_nStartProbe != 0 && asked >= m_nStartProbe &&
            m_timers.At(Timer::StartResend) == kNever) {
            m_timers.Set(Timer::StartResend, now + kLateReply);
            m_timers.Clear(Timer::StartProbe);
        }
        return;
    }
    if (Fencing()) {
        if (state != 2 && m_nFenceSend != 0 && asked >= m_nFenceSend && m_timers.At(Timer::NextChunk) == kNever) {
            if (m_phase == WritePhase::EndFence) {
                End(m_wEndCode);
                return;
            }
            m_timers.Set(Timer::NextChunk, now + kLateReply);
            m_timers.Clear(Timer::FenceProbe);
        }
        return;
    }
    // Only a request sent after the chunk's last copy tells about it: a
    // reply to an earlier one may have been given before the unit saw it.
    if (asked <= m_nLastCopySend) return;
    if (state == 1) {
        SendChunk(now);
    } else if (state == 2) {
        m_timers.Set(Timer::Probe, now + m_ctx.rto.Timeout());  // busy: asked again later
    } else if (m_timers.At(Timer::Retry) == kNever) {
        m_timers.Set(Timer::Retry, now + kStatusRetryPause);
    }
}

// The first chunk, counted from here: every answer to what went before
// has come, so the answer to this copy is the first that counts.
void WriteOperation::EndStartFence(Micros now) {
    m_phase = WritePhase::Chunk;
    m_timers.Clear(Timer::StartProbe);
    m_timers.Clear(Timer::StartResend);
    m_nCopies = 0;
    SendChunk(now);
}

void WriteOperation::Repeat(Micros now) {
    if (m_phase == WritePhase::StartFence) return;
    if (m_pData == nullptr || Fencing()) {
        if (m_pData == nullptr) Operation::Repeat(now);
        return;
    }
    SendChunk(now);
}

// Nothing at all from the unit for the silence time, not even an answer to
// the Status requests: the chunk goes again, as any request would.
void WriteOperation::OnSilence(Micros now) {
    if (m_pData != nullptr && (m_phase == WritePhase::StartFence || Fencing())) {
        // Waiting for the unit's word: a unit silent this long is asked
        // again, never taken to have answered.
        m_ctx.SendStatus(now);
        return;
    }
    Repeat(now);
}

void WriteOperation::OnOwnTimers(Micros now) {
    if (m_pData == nullptr) return;
    if (m_phase == WritePhase::StartFence) {
        if (m_timers.Due(Timer::StartResend, now)) {
            EndStartFence(now);
        } else if (m_timers.Due(Timer::StartProbe, now)) {
            m_ctx.SendStatus(now, SentFor::StartProbe);
            m_ctx.rto.Backoff();
            m_timers.Set(Timer::StartProbe, now + m_ctx.rto.Timeout());
        }
        return;
    }
    if (Fencing()) {
        if (m_timers.Due(Timer::NextChunk, now)) {
            NextChunk(now);
        } else if (m_timers.Due(Timer::FenceProbe, now)) {
            m_ctx.SendStatus(now, SentFor::FenceProbe);
            m_ctx.rto.Backoff();
            m_timers.Set(Timer::FenceProbe, now + m_ctx.rto.Timeout());
        }
        return;
    }
    if (m_timers.Due(Timer::Probe, now)) Probe(now);
}

}  // namespace zavcore
