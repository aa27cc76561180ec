// Finding an existing image by its name.
#include "image/find_image.h"

#include "errors.h"
#include "image/ewf_sink.h"
#include "image/image_state.h"
#include "platform/platform.h"

namespace zavimage {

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
        l.bytes = platform::File::open(path, platform::OpenMode::ReadOnly).size();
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
