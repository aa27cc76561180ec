// The image formats behind ImageSink: their names and the choice of the
// implementation (image/raw_image.cpp, image/ewf_sink.cpp) for a layout.
#include "image/image_sink.h"

#include "image/ewf_sink.h"
#include "image/raw_image.h"

namespace zavimage {

const char* format_name(ImageFormat f) {
    switch (f) {
        case ImageFormat::Raw: return "raw";
        case ImageFormat::Ewf: return "ewf";
    }
    return "raw";
}

// Matches the exact lowercase names that format_name() gives, since layout_for() passes in the
// format text of a map's header. On any other text out keeps its old value, and only the false
// return tells the caller.
bool parse_format_name(const std::string& name, ImageFormat& out) {
    if (name == "raw") {
        out = ImageFormat::Raw;
        return true;
    }
    if (name == "ewf") {
        out = ImageFormat::Ewf;
        return true;
    }
    return false;
}

std::vector<std::string> image_files(const ImageLayout& layout) {
    if (layout.format == ImageFormat::Ewf) return ewf_image_files(layout);
    if (layout.split_bytes <= 0) return {layout.path};
    std::vector<std::string> names;
    // Rounds up so that a short tail gets a segment of its own: 1000 bytes split at 400 give (1000
    // + 399) / 400 = 3 names. A range of no bytes still yields one name, so the list is not empty.
    const int64_t n = layout.bytes <= 0 ? 1 : (layout.bytes + layout.split_bytes - 1) / layout.split_bytes;
    for (int64_t i = 0; i < n; ++i) names.push_back(raw_segment_name(layout.path, static_cast<size_t>(i)));
    return names;
}

std::unique_ptr<ImageSink> create_image(const ImageLayout& layout) {
    if (layout.format == ImageFormat::Ewf) return create_ewf_image(layout);
    return create_raw_image(layout);
}

std::unique_ptr<ImageSink> open_image(const ImageLayout& layout, bool writable) {
    if (layout.format == ImageFormat::Ewf) return open_ewf_image(layout, writable);
    return open_raw_image(layout, writable);
}

}  // namespace zavimage
