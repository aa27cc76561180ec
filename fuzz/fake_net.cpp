// The socket layer of the fuzz drivers: a handle that exists only here. A
// send succeeds (or fails with the number a driver chose) and is remembered
// for the driver; nothing is ever received, and no system socket is made,
// so the drivers run outside the private network and send nothing.
#include <arpa/inet.h>

#include <cstring>

#include "fuzz/harness.h"
#include "sys/native_udp.h"

namespace {
constexpr intptr_t kFakeHandle = 7;
int g_sendResult = 0;
fuzz::SentLog g_sent;
}  // namespace

void fuzz::SetSendResult(int error) { g_sendResult = error; }
fuzz::SentLog& fuzz::Sent() { return g_sent; }

namespace sys::native {

intptr_t OpenUdp(int*) { return kFakeHandle; }
int SetOption(intptr_t, SockOpt, int32_t) { return 0; }
int GetOption(intptr_t, SockOpt, int32_t* value) {
    *value = 0;
    return 0;
}
int Bind(intptr_t, const SockAddrIn&) { return 0; }

int SendTo(intptr_t, const void* data, int length, const SockAddrIn& to) {
    if (g_sendResult != 0) return g_sendResult;
    g_sent.Record(static_cast<const uint8_t*>(data), length, to);
    return 0;
}

int RecvFrom(intptr_t, void*, int, SockAddrIn*, int* error, bool) {
    *error = kWsaEintr;
    return -1;
}

void Wake(intptr_t) {}
void Release(intptr_t) {}

}  // namespace sys::native

// The address helpers that live beside the native socket calls, as there.
namespace sys {
int NetStartup() { return 0; }
void NetCleanup() {}
uint16_t HostToNet16(uint16_t v) { return htons(v); }
uint16_t NetToHost16(uint16_t v) { return ntohs(v); }
uint32_t InetAddr(const char* text) {
    in_addr a{};
    if (::inet_aton(text, &a) == 0) return kInaddrNone;
    return a.s_addr;
}
void InetNtoa(uint32_t addr, char* out, unsigned size) {
    in_addr a{};
    a.s_addr = addr;
    if (::inet_ntop(AF_INET, &a, out, socklen_t(size)) == nullptr && size > 0) out[0] = 0;
}
}  // namespace sys

// sys::Sleep, wrapped at link time: the pause passes on the driver's clock.
extern "C" void __wrap__ZN3sys5SleepEj(uint32_t milliseconds) { fuzz::AdvanceClock(milliseconds); }
