// The receive thread: the only reader of the socket. It hands every
// datagram to the core, and decides how to wait for the next one.
#include <algorithm>
#include <cstring>
#include <new>

#include "link/log.h"
#include "link/stream.h"

namespace {
constexpr int kThroughputDatagrams = 10000;
// Looks at the socket after a write's chunk went out, about a millisecond's
// worth, before a receive that blocks.
constexpr int kReplyPolls = 2000;
}  // namespace

uint32_t CZavDataStrm::ReceiverThread(void* stream) {
    try {
        static_cast<CZavDataStrm*>(stream)->ReceiveLoop();
    } catch (...) {
        // ReceiveLoop contains its own failures; end the thread normally anyway.
    }
    return 0;
}

void CZavDataStrm::ReceiveLoop() {
    alignas(8) uint8_t buffer[kReceiveBufferSize];
    sys::SockAddrIn from{};
    int count = 0;
    int32_t bytes = 0;
    int64_t intervalStart = GetTimeMs();
    // Where the socket cannot be looked at without a call of its own
    // (Windows), the thread waits in a blocking receive as it always did.
    bool canPoll = true;

    while (m_bReceiverRun.load()) {
        int error = 0;
        int n = -1;
        if (canPoll && m_bReplySoon.load(std::memory_order_relaxed) && m_bReplySoon.exchange(false)) {
            // A write has one chunk in flight and its acknowledgement comes
            // within microseconds: a receive that blocked would spend more
            // than that being woken for it, on every chunk.
            error = sys::kWsaEwouldblock;
            for (int i = 0; i < kReplyPolls && n < 0 && error == sys::kWsaEwouldblock; ++i)
                n = m_Socket.PollRecvFrom(buffer, int(sizeof buffer), &from, &error);
            canPoll = error != sys::kWsaEopnotsupp;
        }
        if (n < 0 && error == 0 && canPoll && m_nGatherUs > 0 &&
            m_bDataFlowing.load(std::memory_order_relaxed)) {
            // A read's data are flowing and more are due. Woken for each
            // datagram, the thread would spend more on the wake-up than on
            // the datagram, and so would the sender that wakes it: when the
            // socket is found empty, a short pause lets some gather. The
            // pause fills at most a quarter of the buffer, so nothing is
            // lost for it (Start).
            n = m_Socket.PollRecvFrom(buffer, int(sizeof buffer), &from, &error);
            if (n < 0 && error == sys::kWsaEwouldblock) {
                sys::SleepMicroseconds(m_nGatherUs);
                n = m_Socket.PollRecvFrom(buffer, int(sizeof buffer), &from, &error);
            }
            canPoll = error != sys::kWsaEopnotsupp;
        }
        if (n < 0 && (error == 0 || error == sys::kWsaEwouldblock || error == sys::kWsaEopnotsupp))
            n = m_Socket.RecvFrom(buffer, int(sizeof buffer), &from, &error);
        // The flag is tested after each return too: once Stop has cleared
        // it, nothing received is handled any more.
        if (!m_bReceiverRun.load()) break;
        if (n < 0) {
            if (error != sys::kWsaEintr) ZavLog("recv() failed: error %d\n", error);
            continue;
        }
        if (n == 0) {
            ZavLog("\nConnection was closed.\n");
            continue;
        }
        HandleOne(m_rxBatch, buffer, n, from, {});
        ++count;
        bytes += n;
        if (count == kThroughputDatagrams) {
            const int32_t ms = int32_t(GetTimeMs() - intervalStart);
            // Within one clock tick the rate has no quotient; show the bytes
            // as if one millisecond had passed.
            ZavLog(" %d Bytes/Ms;  ", ms != 0 ? bytes / ms : bytes);
            intervalStart = GetTimeMs();
            bytes = 0;
            count = 0;
        }
    }
}
