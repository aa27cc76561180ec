// zavimage map: the picture of any GNU ddrescue mapfile as an SVG file.
#include <string>

#include "cli/commands.h"
#include "errors.h"
#include "platform/platform.h"
#include "report/map_svg.h"

namespace zavimage {

// Text of a small file (a mapfile), or FileError.
static std::string read_small_file(const std::string& path) {
    platform::File f = platform::File::open(path, platform::OpenMode::ReadOnly);
    const int64_t size = f.size();
    // Checked before the buffer is allocated, so a disk image given by mistake is refused instead
    // of being loaded into memory. The limit is 1 GiB; a file of exactly that size still passes.
    if (size > (int64_t{1} << 30)) throw platform::FileError("'" + path + "' is too large for a mapfile");
    std::string text(static_cast<size_t>(size), '\0');
    // The count that read_at returns becomes the length of the text, so a read shorter than the
    // size taken above leaves no zero bytes at the end for the parser to meet.
    text.resize(f.read_at(0, text.data(), text.size()));
    return text;
}

// Works on files alone and opens no link, so no unit is needed. The arguments are checked first,
// then the map is read and parsed, and the output is written last.
int cmd_map(const Options& o) {
    if (o.input.empty()) throw ToolError(kExitUsage, "map: no MAPFILE given");
    if (o.output.empty()) throw ToolError(kExitUsage, "map: no -o FILE.svg given");
    // Tested before the mapfile is opened, so an existing picture is reported even when the input
    // is unusable too.
    if (platform::file_exists(o.output) && !o.force)
        throw ToolError(kExitFile, "'" + o.output + "' exists; give --force to replace it");
    DrawnRange range;
    std::string error;
    // The parser fills either range or error. Because a bad mapfile throws here, before the write,
    // a picture being replaced with --force is left as it was.
    if (!parse_ddrescue_mapfile(read_small_file(o.input), range, error))
        throw ToolError(kExitFile, "'" + o.input + "' is not a usable mapfile: " + error);
    // The whole picture is rendered in memory first, with the input's path as given in its title.
    platform::write_whole_file(o.output, render_map_svg(range, "Map of " + o.input));
    return kExitOk;
}

}  // namespace zavimage
