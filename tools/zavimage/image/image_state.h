// The files of an imaging run and the order in which they reach the disk:
// image data and status bytes first, then the map that describes them.
//
//   disk.img         sector lba at byte (lba - first_lba) * 512 (through an
//                    ImageSink: one raw file or disk.img.001, .002, ...)
//   disk.img.status  one raw status byte per sector of the range
//   disk.img.map     ddrescue-style map, replaced atomically
//
// A block is written into the image and the status file at once but reaches
// the map only at the next save(), after both files have been synced, so the
// map on disk never claims a sector whose data may not be on disk.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ZavAPI.h"
#include "image/image_sink.h"
#include "image/sector_map.h"
#include "platform/platform.h"

namespace zavimage {

class ImageState {
public:
    static std::string map_path_for(const std::string& image_path) { return image_path + ".map"; }
    static std::string status_path_for(const std::string& image_path) { return image_path + ".status"; }

    // The image's layout as the map header describes it.
    static ImageLayout layout_for(const std::string& image_path, const MapfileHeader& header);

    // Creates (or empties) the image and the status file at the size of the
    // range and saves a map with every sector not read.
    static ImageState create(const std::string& image_path, const MapfileHeader& header,
                             const CaseFields& case_fields = {}, const ImageProvenance& provenance = {});
    // Continues an earlier run whose map has been parsed. The status file
    // must hold one byte per sector. An image that holds less than the
    // sectors its map claims were received is refused (those bytes are
    // gone); one that ends only where nothing was received yet is extended.
    // case_fields: for a format that stores them (an E01 is written again at the end).
    static ImageState reopen(const std::string& image_path, const ParsedMapfile& map,
                             const CaseFields& case_fields = {}, const ImageProvenance& provenance = {});

    // Stores the part of the block that lies in the range; returns the number
    // of sectors stored (0 for a block outside it or malformed).
    int64_t record(const ZavDataBlock& block);
    // Syncs image and status file, then replaces the map with one that
    // includes every block recorded so far.
    void save();
    // Marks the runs not read again (their data cannot be vouched for) and
    // saves the map; returns how many sectors were read before.
    int64_t forget(const std::vector<SectorRun>& runs);

    const MapfileHeader& header() const { return m_header; }
    // A window's digest over the data as they arrived; reaches the map at
    // the next save(), with the data it covers already on the disk.
    void set_window_digest(int64_t index, const std::string& hex) { m_header.window_digests[index] = hex; }
    // Sector states including the blocks not yet saved.
    const SectorMap& received() const { return m_received; }
    // Sector states as the map on disk has them.
    const SectorMap& saved() const { return m_saved; }
    int64_t stored_sectors() const { return m_received.count() - m_received.count_in(SectorState::NotRead); }

    ImageSink& image() { return *m_image; }
    // The runs of bad sectors as received so far, each with the status byte
    // of its first sector.
    std::vector<BadRange> bad_ranges();
    // Flushes and closes every file; the map is saved first. finished false:
    // the acquisition is to be continued (ImageSink::close_unfinished).
    void close(bool finished = true);

private:
    ImageState(std::string image_path, MapfileHeader header, SectorMap map);

    std::string m_image_path;
    MapfileHeader m_header;
    SectorMap m_saved;
    SectorMap m_received;
    std::vector<SectorRun> m_pending;  // recorded since the last save
    std::unique_ptr<ImageSink> m_image;
    platform::File m_status;
};

// Reads and parses a mapfile; ToolError(kExitResumeRefused) when it is
// missing or malformed.
ParsedMapfile load_mapfile(const std::string& path);

}  // namespace zavimage
