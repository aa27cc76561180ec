// The C runtime's descriptor calls that the shared part of the platform layer
// (platform.cpp) builds on; platform_posix.cpp and platform_win32.cpp
// implement them with the system's own names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zavimage::platform::descriptors {

// A pipe in binary mode, not inherited by children; false on failure.
bool make_pipe(int fds[2]);
int duplicate(int fd);                 // -1 on failure
bool duplicate_onto(int fd, int onto);
// Bytes read, 0 at the end, -1 on an error (EINTR is retried).
std::ptrdiff_t read_some(int fd, void* buf, size_t n);
void close_fd(int fd);
// The system's reason for the last failure of one of these calls.
std::string last_error_text();

}  // namespace zavimage::platform::descriptors

namespace zavimage::platform {
// Kept by the OS parts' interrupt_when_closed before the interrupt flag is
// set; interrupt_source() returns it. Longer texts are cut at the bound.
constexpr size_t kInterruptSourceMax = 200;
void note_interrupt_source(const std::string& said);
}  // namespace zavimage::platform

namespace zavimage::platform::descriptors {

}  // namespace zavimage::platform::descriptors
