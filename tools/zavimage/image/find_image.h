// An existing image found by the name an examiner gives: any image zavimage
// writes (raw, split, E01), with or without its map.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "image/image_sink.h"
#include "image/sector_map.h"

namespace zavimage {

// The map beside an image (an E01 by its base name), if there is one.
std::optional<ParsedMapfile> existing_map(const std::string& path);

// The first LBA of the range the image's map describes, 0 without a map.
int64_t image_first_lba(const std::string& path);

// With its map, the layout the map names; without one, a raw file, numbered
// segments of the size of the first, or an E01 set named by its first
// segment or its base. Opened for reading; throws ToolError or FileError.
std::unique_ptr<ImageSink> open_existing_image(const std::string& path);

}  // namespace zavimage
