#include <windows.h>

#include "sys/environment.h"

namespace sys {

bool EnvironmentValue(const char* name, char* buffer, size_t capacity) {
    if (capacity == 0 || capacity > 0x7fffffff) return false;
    SetLastError(ERROR_SUCCESS);
    // The length without the terminator on success; the size needed (with
    // it) when the buffer is too small; 0 for an unset or empty value.
    const DWORD n = GetEnvironmentVariableA(name, buffer, DWORD(capacity));
    if (n == 0) {
        if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return false;
        buffer[0] = 0;
        return true;
    }
    return n < capacity;
}

}  // namespace sys
