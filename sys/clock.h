// System time in milliseconds on the Windows file-time epoch (1601-01-01).
#pragma once

#include <cstdint>

namespace sys {

// FILETIME / 10000 on Windows; Unix milliseconds + 11644473600000 on POSIX,
// so both builds give the same number for the same moment.
int64_t SystemTimeMs();

}  // namespace sys
