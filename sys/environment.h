// The process's environment variables, read as the operating system holds
// them (on Windows not the C runtime's copy, which a host built against
// another runtime does not share).
#pragma once

#include <cstddef>

namespace sys {

// Copies the value of `name` into buffer (capacity bytes, terminated) and
// returns true; false when it is not set or does not fit.
bool EnvironmentValue(const char* name, char* buffer, size_t capacity);

}  // namespace sys
