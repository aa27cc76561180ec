// The files `zavimage serve` hands out and the image names it accepts: only
// plain names of files directly inside --dir, never a path, never a link.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zavimage::serve {

// A name an acquisition may be given: 1 to 120 characters of letters,
// digits and . _ + -, not starting with '.' or '-', not ending with '.',
// and not a Windows device's name (CON, NUL, COM1.img, ...). Everything
// else (separators, "..", drive letters, stream names, spaces, control
// characters) is refused with the reason in error.
bool is_plain_name(std::string_view name, std::string& error);

// Paths and UTF-8 text (the command line's and the page's form), the same on
// every system (Windows' narrow strings would use the ANSI code page).
std::filesystem::path path_from_utf8(const std::string& text);
std::string utf8_of(const std::filesystem::path& p);

struct ServedFile {
    std::filesystem::path path;
    std::string content_type;
};

// The file `name` inside dir (dir given as the canonical folder), if it is a
// plain name of a regular file there (not a link, not a folder, and inside
// dir after resolving), to be served as content_type. Which names are
// served at all is the acquisitions' business (AcquisitionTable::served_file).
// nullopt with the reason otherwise.
std::optional<ServedFile> resolve_served_file(const std::filesystem::path& dir, std::string_view name,
                                              const std::string& content_type, std::string& error);

}  // namespace zavimage::serve
