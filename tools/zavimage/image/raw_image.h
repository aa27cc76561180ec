// Raw images behind ImageSink: the range's bytes in one file, or in numbered
// segments of split_bytes each (IMAGE.001, IMAGE.002, ...).
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "image/image_sink.h"

namespace zavimage {

// The name of segment index (0 -> "base.001").
std::string raw_segment_name(const std::string& base, size_t index);
std::unique_ptr<ImageSink> create_raw_image(const ImageLayout& layout);
std::unique_ptr<ImageSink> open_raw_image(const ImageLayout& layout, bool writable);

}  // namespace zavimage
