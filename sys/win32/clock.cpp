// System time: the FILETIME count divided by 10000.
#include <windows.h>

#include "sys/clock.h"

namespace sys {

int64_t SystemTimeMs() {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    ULARGE_INTEGER u;
    u.LowPart = ft.dwLowDateTime;
    u.HighPart = ft.dwHighDateTime;
    return int64_t(u.QuadPart / 10000);
}

}  // namespace sys
