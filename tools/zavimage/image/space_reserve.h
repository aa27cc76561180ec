// Room kept on the image's disk for the last map and record: a file of
// zeros that is deleted when a write finds the disk full, and at the end.
#pragma once

#include <cstddef>
#include <string>

namespace zavimage {

class SpaceReserve {
public:
    static std::string path_for(const std::string& image_path) { return image_path + ".reserve"; }
    // Creates IMAGE.reserve and flushes it; throws platform::FileError.
    explicit SpaceReserve(const std::string& image_path);
    ~SpaceReserve() { release(); }
    SpaceReserve(const SpaceReserve&) = delete;
    SpaceReserve& operator=(const SpaceReserve&) = delete;
    void release() noexcept;

private:
    static constexpr size_t kBytes = 1 << 20;
    std::string m_path;
    bool m_held = true;
};

}  // namespace zavimage
