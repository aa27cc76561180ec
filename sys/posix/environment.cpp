#include <cstdlib>
#include <cstring>

#include "sys/environment.h"

namespace sys {

bool EnvironmentValue(const char* name, char* buffer, size_t capacity) {
    const char* value = std::getenv(name);
    if (value == nullptr || capacity == 0) return false;
    const size_t length = std::strlen(value);
    if (length >= capacity) return false;
    std::memcpy(buffer, value, length + 1);
    return true;
}

}  // namespace sys
