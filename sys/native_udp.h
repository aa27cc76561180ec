// The per-platform half of the UDP service (sys/win32, sys/posix). Only
// sys/udp.cpp calls these; error results are Windows Sockets numbers.
#pragma once

#include "sys/udp.h"

namespace sys::native {

intptr_t OpenUdp(int* error);             // -1 on failure
int SetOption(intptr_t s, SockOpt opt, int32_t value);
int GetOption(intptr_t s, SockOpt opt, int32_t* value);
int Bind(intptr_t s, const SockAddrIn& addr);
int SendTo(intptr_t s, const void* data, int length, const SockAddrIn& to);
// With wait false, only a datagram already queued: 10035 when there is
// none, 10045 where looking would cost a call of its own (Windows).
int RecvFrom(intptr_t s, void* buffer, int length, SockAddrIn* from, int* error, bool wait);
// Makes a receive blocked on s return without releasing the handle, so the
// handle number stays ours while a call may still be on its way into it.
// POSIX: shutdown. Windows: a one-byte datagram from s to its own address.
// Called again while calls stay inside, so it must be harmless to repeat.
void Wake(intptr_t s);
// Releases the handle (close / closesocket). Also what, on Windows, ends a
// receive that no wake-up reached.
void Release(intptr_t s);

}  // namespace sys::native
