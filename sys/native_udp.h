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
int RecvFrom(intptr_t s, void* buffer, int length, SockAddrIn* from, int* error);
// Makes a receive blocked on s return. Windows: closes the handle, which is
// what wakes it there. POSIX: shutdown, since close alone does not.
void WakeForClose(intptr_t s);
// Releases the handle once no call is inside it (POSIX close; nothing left
// to do on Windows).
void Release(intptr_t s);

}  // namespace sys::native
