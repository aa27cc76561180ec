// The part of zavimage's operating-system layer that is the same on every
// system; platform_posix.cpp and platform_win32.cpp hold the rest.
#include "platform.h"

#include <utility>

namespace zavimage::platform {

File::File(File&& other) noexcept { *this = std::move(other); }

File::~File() {
    try {
        close();
    } catch (const FileError&) {
        // A close that fails in a destructor has nowhere to report to; every
        // path that needs the data durable has called sync() before.
    }
}

}  // namespace zavimage::platform
