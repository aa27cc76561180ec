// Finding an existing image by its name.
#include "image/find_image.h"

#include <algorithm>
#include <cstdio>

#include "errors.h"
#include "image/ewf_sink.h"
#include "image/image_state.h"
#include "platform/platform.h"

namespace zavimage {

namespace {

// A file that would be taken as a raw image but is not one: a segment of an
// Expert Witness set (its signature, whatever its name), or one numbered
// segment of a split raw image. Either would hand over the wrong bytes.
void refuse_container_or_segment(const std::string& path, platform::File& f) {
    static const uint8_t kEvf[8] = {'E', 'V', 'F', 0x09, 0x0d, 0x0a, 0xff, 0x00};
    uint8_t head[8] = {};
    if (f.read_at(0, head, sizeof head) == sizeof head && std::equal(head, head + 8, kEvf))
        throw ToolError(kExitFile, "'" + path + "' is a segment of an Expert Witness (E01) image: give its first "
                                                "segment, NAME.E01, to read the image it holds");
    // NAME.001, NAME.002, ...: a segment when its neighbour or NAME's map is there.
    if (path.size() > 4 && path[path.size() - 4] == '.' &&
        std::all_of(path.end() - 3, path.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        const std::string base = path.substr(0, path.size() - 4);
        const int n = std::stoi(path.substr(path.size() - 3));
        char next[24], prev[24];
        std::snprintf(next, sizeof next, ".%03d", n + 1);
        std::snprintf(prev, sizeof prev, ".%03d", n > 1 ? n - 1 : 1);
        if (platform::file_exists(base + next) || (n > 1 && platform::file_exists(base + prev)) ||
            platform::file_exists(ImageState::map_path_for(base)))
            throw ToolError(kExitFile, "'" + path + "' is one segment of the split image '" + base +
                                           "': give '" + base + "' to take all its segments");
    }
}

}  // namespace

std::optional<ParsedMapfile> existing_map(const std::string& path) {
    for (const std::string& name : {path, ewf_base_name(path)}) {
        const std::string map_path = ImageState::map_path_for(name);
        if (platform::file_exists(map_path)) return load_mapfile(map_path);
    }
    return std::nullopt;
}

int64_t image_first_lba(const std::string& path) {
    const auto map = existing_map(path);
    return map ? map->header.first_lba : 0;
}

std::unique_ptr<ImageSink> open_existing_image(const std::string& path) {
    // An E01 named by its first segment or by its base, with or without its map.
    const std::string base = ewf_base_name(path);
    if (base != path || (!platform::file_exists(path) && platform::file_exists(base + ".E01"))) {
        if (platform::file_exists(ImageState::map_path_for(base))) {
            const ParsedMapfile m = load_mapfile(ImageState::map_path_for(base));
            if (m.header.image_format == "ewf") return open_image(ImageState::layout_for(base, m.header), false);
        }
        ImageLayout l;
        l.path = base;
        l.format = ImageFormat::Ewf;
        l.bytes = ewf_media_bytes(base);
        return open_image(l, false);
    }
    const std::string map_path = ImageState::map_path_for(path);
    if (platform::file_exists(map_path)) {
        const ParsedMapfile m = load_mapfile(map_path);
        return open_image(ImageState::layout_for(path, m.header), false);
    }
    ImageLayout l;
    l.path = path;
    if (platform::file_exists(path)) {
        platform::File f = platform::File::open(path, platform::OpenMode::ReadOnly);
        l.bytes = f.size();
        refuse_container_or_segment(path, f);
        return open_image(l, false);
    }
    ImageLayout probe = l;
    probe.split_bytes = 1;
    probe.bytes = 1;
    const std::string first = image_files(probe).front();
    if (!platform::file_exists(first)) throw ToolError(kExitFile, "no image '" + path + "' (nor '" + first + "')");
    l.split_bytes = platform::File::open(first, platform::OpenMode::ReadOnly).size();
    if (l.split_bytes <= 0) throw ToolError(kExitFile, "'" + first + "' is empty");
    // Segments as long as they exist, each but the last of the first one's size.
    for (int64_t n = 1;; ++n) {
        l.bytes = n * l.split_bytes;
        const std::vector<std::string> names = image_files(l);
        const std::string& last = names.back();
        if (!platform::file_exists(last)) {
            l.bytes = (n - 1) * l.split_bytes;
            break;
        }
        const int64_t sz = platform::File::open(last, platform::OpenMode::ReadOnly).size();
        if (sz != l.split_bytes) {
            l.bytes = (n - 1) * l.split_bytes + sz;
            break;
        }
    }
    return open_image(l, false);
}

}  // namespace zavimage
