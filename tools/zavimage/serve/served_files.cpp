#include "serve/served_files.h"

#include <array>
#include <cctype>
#include <system_error>
#include <utility>

namespace zavimage::serve {
namespace fs = std::filesystem;

fs::path path_from_utf8(const std::string& text) { return fs::path(std::u8string(text.begin(), text.end())); }

std::string utf8_of(const fs::path& p) {
    const std::u8string s = p.u8string();
    return std::string(s.begin(), s.end());
}

bool is_plain_name(std::string_view name, std::string& error) {
    if (name.empty() || name.size() > 120) {
        error = "a name of 1 to 120 characters";
        return false;
    }
    if (name.front() == '.' || name.front() == '-') {
        error = "a name that does not start with '.' or '-'";
        return false;
    }
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '+' || c == '-';
        if (!ok) {
            error = "a plain file name (letters, digits, '.', '_', '+', '-'), not a path";
            return false;
        }
    }
    // Windows drops a trailing dot (two names, one file) and opens its
    // devices under these names whatever follows the first dot ("nul.img"
    // is the null device): refused on every system, so that a folder
    // means the same on each.
    if (name.back() == '.') {
        error = "a name that does not end with '.'";
        return false;
    }
    std::string base(name.substr(0, name.find('.')));
    for (char& c : base) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const bool numbered = base.size() == 4 && (base.compare(0, 3, "COM") == 0 || base.compare(0, 3, "LPT") == 0) &&
                          base[3] >= '1' && base[3] <= '9';
    if (numbered || base == "CON" || base == "PRN" || base == "AUX" || base == "NUL") {
        error = "not a name of a Windows device (CON, PRN, AUX, NUL, COM1..COM9, LPT1..LPT9)";
        return false;
    }
    return true;
}

std::optional<ServedFile> resolve_served_file(const fs::path& dir, std::string_view name,
                                              const std::string& content_type, std::string& error) {
    if (!is_plain_name(name, error)) {
        error = "not served: the name must be " + error;
        return std::nullopt;
    }
    const fs::path p = dir / fs::path(std::string(name));
    std::error_code ec;
    const fs::file_status link = fs::symlink_status(p, ec);
    if (ec || !fs::exists(link)) {
        error = "no such file";
        return std::nullopt;
    }
    if (fs::is_symlink(link) || !fs::is_regular_file(link)) {
        error = "not served: not a regular file (links are never followed)";
        return std::nullopt;
    }
    // A folder of the path may itself have been swapped for a link since
    // --dir was resolved: the file's own resolved place must still be in dir.
    const fs::path real = fs::canonical(p, ec);
    if (ec || real.parent_path() != dir) {
        error = "not served: outside the served folder";
        return std::nullopt;
    }
    return ServedFile{real, content_type};
}

}  // namespace zavimage::serve
