// The reserve file beside an image.
#include "image/space_reserve.h"

#include <vector>

#include "platform/platform.h"

namespace zavimage {

SpaceReserve::SpaceReserve(const std::string& image_path) : m_path(path_for(image_path)) {
    platform::File f = platform::File::open(m_path, platform::OpenMode::CreateTruncate);
    // Writing 1,048,576 actual zeros, then flushing them, claims the room before the constructor
    // returns.
    const std::vector<uint8_t> zeros(kBytes, 0);
    f.write_at(0, zeros.data(), zeros.size());
    f.sync();
}

void SpaceReserve::release() noexcept {
    // m_held limits the removal to the first call, so the destructor does nothing after an earlier
    // release.
    if (m_held) platform::remove_file(m_path);
    m_held = false;
}

}  // namespace zavimage
