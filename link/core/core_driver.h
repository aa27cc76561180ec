// Driving the protocol core from one thread: each call, then its output
// carried out in order, each datagram's send reported back at once. The
// simulation, the core's tests, the fuzz targets and the benchmarks drive
// the core this way; the library's driver (link/stream.*) does the same
// across its threads.
#pragma once

#include <cstddef>
#include <cstdint>

#include "link/core/link_core.h"

namespace zavcore {

// Where the core's output goes.
class CoreEffects {
public:
    virtual ~CoreEffects() = default;
    // Sends one datagram; 0, or the Windows Sockets error number.
    virtual int Send(const sys::SockAddrIn& to, const uint8_t* datagram, int length) = 0;
    // The block queue's AppendData and CloseBlock; AppendRun may throw
    // std::bad_alloc and then leaves the queue as it was.
    virtual void AppendRun(const SectorRun& run, bool close) = 0;
    virtual void CloseBlock() = 0;
    // An operation started (the active mark).
    virtual void Started() {}
    // The running operation ended with this code (or a cancel set 3):
    // publish it and wake the host's waiters.
    virtual void Completed(uint32_t code) = 0;
    // A unit announced itself; may throw std::bad_alloc.
    virtual void Announced(const sys::SockAddrIn& from, const ZavInfo& info) = 0;
    // Log text; by default the library's log (link/log.h).
    virtual void Log(const char* text, size_t length);
};

// Carries out the core's output into `effects`, reporting each datagram's
// send; returns the send's error of the host's own request among them
// (AccessData, Cancel, DiscoverService), 0 if none failed.
uint32_t Deliver(CLinkCore& core, CoreEffects& effects);

// The core with its output delivered after every call: the host's
// requests return what the export would.
class CoreDriver : public CLinkCore {
public:
    CoreDriver(CoreEffects& effects, uint16_t zavPortNet) : CLinkCore(zavPortNet), m_fx(effects) {}

    uint32_t AccessData(const AccessRequest& request, Micros now) {
        const uint32_t result = CLinkCore::AccessData(request, now);
        const uint32_t sent = Deliver(*this, m_fx);
        return result != 0 ? result : sent;
    }
    uint32_t Cancel(Micros now) {
        CLinkCore::Cancel(now);
        return Deliver(*this, m_fx);
    }
    uint32_t Discover(const sys::SockAddrIn& broadcast) {
        CLinkCore::Discover(broadcast);
        return Deliver(*this, m_fx);
    }
    void OnDatagram(const sys::SockAddrIn& from, const uint8_t* datagram, int length, Micros now) {
        CLinkCore::OnDatagram(from, datagram, length, now);
        Deliver(*this, m_fx);
    }
    void OnTimer(Micros now) {
        CLinkCore::OnTimer(now);
        Deliver(*this, m_fx);
    }

private:
    CoreEffects& m_fx;
};

}  // namespace zavcore
