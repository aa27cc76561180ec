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
// Releases the handle. POSIX: close, once no call is inside it (users is
// the number of calls inside), so no call can reach a number the system has
// handed out again. Windows: nothing is left to do, and nothing is waited
// for, since at process exit the system may have ended a thread in a call.
void Release(intptr_t s, const std::atomic<int>& users);

}  // namespace sys::native
