/*
 * Lists the names an acquisition may write and takes them on disk before any data are written.
 * planned_layout() turns the options into a layout, planned_files() derives the names and their
 * roles from it, and FileReservation::reserve() walks that list in order, creating what is free
 * and judging what exists by the mode. What a reservation created itself is remembered apart from
 * the full list, and only that is given back on destruction. A caller that goes on with the
 * acquisition must call keep() first, or the files that are still empty go with the object.
 */
#include "acquire/planned_files.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "errors.h"
#include "image/ewf_image.h"
#include "image/ewf_sink.h"
#include "image/image_state.h"
#include "image/space_reserve.h"
#include "platform/platform.h"
#include "report/record.h"

namespace zavimage {

// The switch has no default, so a compiler can warn when a new role lacks a name; "file" is left
// for a value outside the enum.
const char* file_role_name(FileRole role) {
    switch (role) {
        case FileRole::Image: return "image";
        case FileRole::EwfSegment: return "E01 segment";
        case FileRole::WorkingCopy: return "working copy";
        case FileRole::Staging: return "E01 staging folder";
        case FileRole::Map: return "map";
        case FileRole::Status: return "status";
        case FileRole::Record: return "record";
        case FileRole::RecordText: return "record (text)";
        case FileRole::Page: return "page";
        case FileRole::Log: return "log";
        case FileRole::SpaceReserve: return "space reserve";
        case FileRole::Temporary: return "temporary";
    }
    return "file";
}

std::string log_path_for(const std::string& image) { return image + ".log.gz"; }
std::string page_path_for(const std::string& image) { return image + ".html"; }

// Sizes are in bytes: 2048 sectors give 1048576. A segment size of 0 or less leaves the default
// that ImageLayout carries.
ImageLayout planned_layout(const std::string& output, const std::string& format, int64_t sectors,
                           int64_t split_bytes, int64_t ewf_segment_bytes) {
    ImageLayout l;
    l.path = output;
    l.bytes = sectors * 512;
    l.split_bytes = split_bytes;
    parse_format_name(format, l.format);
    if (ewf_segment_bytes > 0) l.ewf_segment_bytes = ewf_segment_bytes;
    return l;
}

// The order is the order of reservation, so it also decides which conflict is reported first. The
// map, both records and the page each bring a ".tmp" name, which must be reserved as well. An
// unsplit raw image with a log comes to 12 names.
std::vector<PlannedFile> planned_files(const ImageLayout& layout, bool with_log) {
    std::vector<PlannedFile> out;
    const std::string& o = layout.path;
    if (layout.format == ImageFormat::Ewf) {
        for (const std::string& s : ewf_planned_segments(layout)) out.push_back({s, FileRole::EwfSegment});
        out.push_back({ewf_working_copy(o), FileRole::WorkingCopy});
        out.push_back({ewf_staging_folder(o), FileRole::Staging});
    } else {
        for (const std::string& s : image_files(layout)) out.push_back({s, FileRole::Image});
    }
    const std::string map = ImageState::map_path_for(o);
    out.push_back({map, FileRole::Map});
    out.push_back({map + ".tmp", FileRole::Temporary});
    out.push_back({ImageState::status_path_for(o), FileRole::Status});
    for (const auto& [path, role] : {std::pair{record_json_path(o), FileRole::Record},
                                     std::pair{record_text_path(o), FileRole::RecordText},
                                     std::pair{page_path_for(o), FileRole::Page}}) {
        out.push_back({path, role});
        out.push_back({path + ".tmp", FileRole::Temporary});
    }
    out.push_back({SpaceReserve::path_for(o), FileRole::SpaceReserve});
    if (with_log) out.push_back({log_path_for(o), FileRole::Log});
    return out;
}

namespace {

// A name held by what an acquisition may not write through or over.
bool held_by_other_thing(const PlannedFile& f) {
    return f.role == FileRole::Staging ? false : !platform::is_own_file(f.path);
}

// CreateNew refuses a name that exists, so a file that appears after reserve() looked is not
// overwritten. Closing at once leaves the empty file that give_back() recognises by its size.
void create(const PlannedFile& f) {
    if (f.role == FileRole::Staging) platform::create_directory_new(f.path);
    else platform::File::open(f.path, platform::OpenMode::CreateNew).close();
}

}  // namespace

// std::exchange leaves the source's m_created surely empty, so its destructor does not remove
// files that now belong to the new object.
FileReservation::FileReservation(FileReservation&& other) noexcept
    : m_files(std::move(other.m_files)), m_created(std::exchange(other.m_created, {})) {}

// Gives back this object's own names before taking the others; otherwise they would be forgotten
// and their empty files left behind.
FileReservation& FileReservation::operator=(FileReservation&& other) noexcept {
    if (this != &other) {
        give_back();
        m_files = std::move(other.m_files);
        m_created = std::exchange(other.m_created, {});
    }
    return *this;
}

FileReservation::~FileReservation() { give_back(); }

// Goes backwards, last created first. It runs from the destructor, hence the file_size() overload
// that reports through ec: a file already gone yields an error, not an exception, and is skipped.
void FileReservation::give_back() noexcept {
    // Only what is still as it was made: a log that says why the start
    // failed stays.
    for (auto it = m_created.rbegin(); it != m_created.rend(); ++it) {
        std::error_code ec;
        if (it->role == FileRole::Staging) platform::remove_directory(it->path);
        else if (std::filesystem::file_size(it->path, ec) == 0 && !ec) platform::remove_file(it->path);
    }
    m_created.clear();
}

// r collects the names as they are taken, so a throw at any point destroys it and gives back what
// was created so far. files() later returns the whole list, including names that existed already
// or were skipped.
FileReservation FileReservation::reserve(const std::vector<PlannedFile>& files, ReserveMode mode) {
    FileReservation r;
    r.m_files = files;
    for (const PlannedFile& f : files) {
        // A placeholder that passes stays out of m_created: it was made by someone else and is not
        // removed if this reservation fails. Names still free fall through and are created below.
        if (platform::name_taken(f.path) && mode == ReserveMode::Reserved) {
            std::error_code ec;
            // is_own_file() is asked before the size, since file_size() follows a link and would
            // measure its target.
            const bool placeholder = f.role == FileRole::Staging
                                         ? std::filesystem::is_empty(f.path, ec) && !ec
                                         : platform::is_own_file(f.path) && std::filesystem::file_size(f.path, ec) == 0 && !ec;
            if (!placeholder)
                throw ToolError(kExitFile, "'" + f.path + "' is not the empty file reserved for this acquisition");
            continue;
        }
        if (platform::name_taken(f.path)) {
            if (mode == ReserveMode::New)
                throw ToolError(kExitFile,
                                "'" + f.path + "' exists: --resume continues that run, --force starts over");
            // A staging folder is the leftover of a killed session of this
            // image: the E01 writer clears it when it starts.
            if (f.role == FileRole::Staging) continue;
            // Nothing is truncated here, and the file is not recorded as created, so a later
            // failure cannot delete it even if it is empty.
            if (!held_by_other_thing(f)) continue;  // the acquisition's own file, or taken over by --force
            if (mode == ReserveMode::Resume)
                throw ToolError(kExitFile, "'" + f.path +
                                               "' is a link or not a regular file: zavimage never writes through one");
            // --force: the link (never what it points to) or the entry goes.
            platform::remove_file(f.path);
        } else if (mode == ReserveMode::Resume && f.role == FileRole::WorkingCopy) {
            // Gone once the E01 was finished: nothing is written again then.
            continue;
        }
        // The platform's error becomes a ToolError that names the role and path, with the exit
        // code for file errors.
        try {
            create(f);
        } catch (const platform::FileError& e) {
            throw ToolError(kExitFile, "cannot reserve the " + std::string(file_role_name(f.role)) + " '" + f.path +
                                           "': " + e.what());
        }
        // Recorded only after create() succeeded, so a file that another process made first is
        // never given back as ours.
        r.m_created.push_back(f);
    }
    return r;
}

}  // namespace zavimage
