// Image, status sidecar and map files of an imaging run.
#include "image/image_state.h"

#include <algorithm>

#include "errors.h"
#include "image/block_slice.h"

namespace zavimage {

// Keeps three things in step during a run: the image, a status file with one byte per sector, and
// a text map of which sectors have arrived. A run starts with create() or, from a parsed map,
// reopen(); record() then stores blocks, save() makes them durable and close() ends the run. Two
// sector maps are held because arrival and durability differ: m_received changes as soon as a
// block is written, while m_saved, the one written to disk, takes over the queued runs in
// m_pending after a flush.
ImageState::ImageState(std::string image_path, MapfileHeader header, SectorMap map)
    : m_image_path(std::move(image_path)), m_header(std::move(header)), m_saved(map), m_received(std::move(map)) {}

// Rebuilds the layout from the map header, so 1000 sectors of 512 bytes give 512000 bytes. Case
// fields and provenance stay empty here; create() and reopen() add them before opening the image.
ImageLayout ImageState::layout_for(const std::string& image_path, const MapfileHeader& header) {
    ImageLayout l;
    l.path = image_path;
    l.bytes = header.sector_count * header.sector_size;
    l.sector_size = header.sector_size;
    if (!parse_format_name(header.image_format, l.format))
        throw ToolError(kExitResumeRefused, "the map names image format '" + header.image_format +
                                                "', which this zavimage does not write");
    l.split_bytes = header.split_bytes;
    l.ewf_compression = header.ewf_compression;
    // A header with 0 here keeps the default segment size of ImageLayout.
    if (header.ewf_segment_bytes > 0) l.ewf_segment_bytes = header.ewf_segment_bytes;
    return l;
}

ImageState ImageState::create(const std::string& image_path, const MapfileHeader& header,
                              const CaseFields& case_fields, const ImageProvenance& provenance) {
    ImageState s(image_path, header, SectorMap(header.first_lba, header.sector_count));
    ImageLayout layout = layout_for(image_path, header);
    layout.case_fields = case_fields;
    layout.provenance = provenance;
    s.m_image = create_image(layout);
    s.m_status = platform::File::open(status_path_for(image_path), platform::OpenMode::CreateTruncate);
    s.m_status.resize(header.sector_count);
    // Writes a map before the first block arrives; until then a map left at this path would still
    // describe an earlier image.
    s.save();
    return s;
}

ImageState ImageState::reopen(const std::string& image_path, const ParsedMapfile& parsed,
                              const CaseFields& case_fields, const ImageProvenance& provenance) {
    ImageState s(image_path, parsed.header, parsed.map);
    const std::string status_path = status_path_for(image_path);
    if (!platform::file_exists(status_path))
        throw ToolError(kExitResumeRefused, "status file '" + status_path + "' is missing");
    s.m_status = platform::File::open(status_path, platform::OpenMode::ReadWrite);
    // The size must match exactly, since a sector's status byte is found at its LBA minus
    // first_lba.
    if (s.m_status.size() != parsed.header.sector_count)
        throw ToolError(kExitResumeRefused, "status file '" + status_path + "' holds " +
                                                std::to_string(s.m_status.size()) + " bytes, the map's range " +
                                                std::to_string(parsed.header.sector_count) + " sectors");
    ImageLayout layout = layout_for(image_path, parsed.header);
    layout.case_fields = case_fields;
    layout.provenance = provenance;
    s.m_image = open_image(layout, true);
    // Every byte up to the end of the last sector received must still be
    // there: extending a truncated image would hand back zeros as data.
    const int64_t held = s.m_image->stored_bytes();
    int64_t claimed_end = 0;
    // Bad sectors count as received too. The last such run sets the end, which relies on runs()
    // being in ascending order. With first_lba 100, good 100-149, bad 150-169 and the rest unread,
    // claimed_end is 70 and the image must hold 35840 bytes.
    for (const SectorRun& r : parsed.map.runs())
        if (r.state != SectorState::NotRead) claimed_end = (r.lba + r.count - parsed.header.first_lba);
    if (held < claimed_end * parsed.header.sector_size)
        throw ToolError(kExitResumeRefused,
                        "the image '" + image_path + "' holds " + std::to_string(held) +
                            " bytes, but its map lists sectors as received up to byte " +
                            std::to_string(claimed_end * parsed.header.sector_size) +
                            ": the image was truncated or a segment is missing; --force starts over");
    s.m_image->extend_to_range();
    return s;
}

// Stores the part of a block that lies in the range and returns its sector count, or 0 if
// slice_block() finds none. The map on disk does not list these sectors until the next save().
int64_t ImageState::record(const ZavDataBlock& block) {
    BlockSlice sl{};
    if (!slice_block(block, m_header.first_lba, m_header.first_lba + m_header.sector_count, sl)) return 0;
    const int64_t index = sl.lba - m_header.first_lba;
    m_image->write_at(index * kSectorSize, block.bData + sl.offset * kSectorSize,
                     static_cast<size_t>(sl.count) * kSectorSize);
    m_status.write_at(index, block.bStatus + sl.offset, static_cast<size_t>(sl.count));
    // Runs of equal state: status byte 0 is a good sector, any other a bad one.
    int64_t run_start = 0;
    // Runs one step past the last sector so that the final run is closed too; the i < sl.count
    // test keeps that step from reading beyond the slice. Statuses 0, 0, 5, 7, 0 give good 2, bad
    // 2, good 1: different nonzero values share a run.
    for (int64_t i = 1; i <= sl.count; ++i) {
        const bool bad_prev = block.bStatus[sl.offset + i - 1] != 0;
        if (i < sl.count && (block.bStatus[sl.offset + i] != 0) == bad_prev) continue;
        const SectorRun run{sl.lba + run_start, i - run_start, bad_prev ? SectorState::Bad : SectorState::Good};
        m_pending.push_back(run);
        m_received.set(run.lba, run.count, run.state);
        run_start = i;
    }
    return sl.count;
}

// The order matters: image and status bytes reach storage before the map claims them. If either
// flush throws, m_pending is kept and the old map stays in place.
void ImageState::save() {
    m_image->flush();
    m_status.sync();
    for (const SectorRun& r : m_pending) m_saved.set(r.lba, r.count, r.state);
    m_pending.clear();

    m_header.current_time = platform::local_time_text();
    const std::string text = format_mapfile(m_header, m_saved);
    const std::string map_path = map_path_for(m_image_path);
    const std::string tmp_path = map_path + ".tmp";
    {
        // A leftover (or planted) name is removed, never written through.
        platform::remove_file(tmp_path);
        platform::File tmp = platform::File::open(tmp_path, platform::OpenMode::CreateNew);
        tmp.write_at(0, text.data(), text.size());
        // Synced before the rename, so that the map's name never points to text still unwritten.
        tmp.sync();
        tmp.close();
    }
    platform::replace_file(tmp_path, map_path);
}

// Marks sectors as unread again, leaving their image and status bytes alone, and returns how many
// changed state. Sectors already unread or listed twice are not counted again.
int64_t ImageState::forget(const std::vector<SectorRun>& runs) {
    // Empties m_pending first; a run still queued would otherwise be applied by the second save()
    // and undo the marking.
    save();
    const int64_t unread_before = m_saved.count_in(SectorState::NotRead);
    for (const SectorRun& r : runs) {
        // Clips each run to the range: with first_lba 100, a run of 20 from LBA 90 becomes
        // 100-109.
        const int64_t lba = std::max(r.lba, m_header.first_lba);
        const int64_t end = std::min(r.lba + r.count, m_header.first_lba + m_header.sector_count);
        if (end <= lba) continue;
        m_saved.set(lba, end - lba, SectorState::NotRead);
        m_received.set(lba, end - lba, SectorState::NotRead);
    }
    save();
    return m_saved.count_in(SectorState::NotRead) - unread_before;
}

// Works from m_received, so runs not yet saved are included. A bad run with statuses 5, 7 is
// reported with 5, its first sector's.
std::vector<BadRange> ImageState::bad_ranges() {
    std::vector<BadRange> out;
    for (const SectorRun& r : m_received.runs()) {
        if (r.state != SectorState::Bad) continue;
        uint8_t status = 0;
        m_status.read_at(r.lba - m_header.first_lba, &status, 1);
        out.push_back({r.lba, r.count, status});
    }
    return out;
}

void ImageState::close(bool finished) {
    save();
    // Handed over after save() has brought m_saved up to date, and before the image closes, when a
    // format may write its list of unread sectors.
    m_image->set_sector_map(m_saved);
    if (finished) m_image->close();
    else m_image->close_unfinished();
    m_status.close();
}

ParsedMapfile load_mapfile(const std::string& path) {
    if (!platform::file_exists(path)) throw ToolError(kExitResumeRefused, "no map '" + path + "' to resume from");
    std::string text;
    try {
        platform::File f = platform::File::open(path, platform::OpenMode::ReadOnly);
        const int64_t size = f.size();
        // Checked before the buffer is allocated; the limit is 1 GiB.
        if (size > (int64_t{1} << 30)) throw ToolError(kExitResumeRefused, "map '" + path + "' is too large");
        text.resize(static_cast<size_t>(size));
        // Trims the text to the bytes really read, in case the file yields fewer than its size
        // promised.
        text.resize(f.read_at(0, text.data(), text.size()));
    } catch (const platform::FileError& e) {
        throw ToolError(kExitFile, e.what());
    }
    ParsedMapfile parsed;
    std::string error;
    const bool ok = parse_mapfile(text, parsed, error);
    // A map for another sector size has blocks that do not fit 512-byte
    // sectors; name the real reason first.
    if (parsed.header.sector_size != kSectorSize)
        throw ToolError(kExitResumeRefused, "map '" + path + "' has sector size " +
                                                std::to_string(parsed.header.sector_size) + ", not " +
                                                std::to_string(kSectorSize));
    if (!ok) throw ToolError(kExitResumeRefused, "map '" + path + "' cannot be used: " + error);
    return parsed;
}

}  // namespace zavimage
