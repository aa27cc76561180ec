// Several units at once: 'read --unit 0,2' or '--unit all' runs one child
// zavimage per unit (the library holds one link per process), each with its
// own image, map, record and log, shows one progress line per unit, passes an
// interrupt on to all of them and ends non-zero if any of them failed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "image/sector_map.h"

namespace zavimage {

struct UnitSelection {
    bool all = false;
    std::vector<uint32_t> indices;  // in the order given, without repeats
};

// "3", "0,2", "all"; nullopt and a message for anything else.
std::optional<UnitSelection> parse_unit_selection(const std::string& text, std::string& error);

// The output name for one unit: every "{unit}" replaced by its index.
std::string expand_unit_pattern(const std::string& pattern, uint32_t unit);

// The four announcement texts as one argument and back (hex, so that any
// byte survives every command line).
std::string encode_identity(const UnitIdentity& id);
std::optional<UnitIdentity> decode_identity(const std::string& text);

// A child's arguments: args (after the command name) without the options
// that select the unit, the output, the progress descriptor and the log,
// then ours, with the examiner's command line for the child's record.
std::vector<std::string> child_arguments(const std::vector<std::string>& args, uint32_t index,
                                         const UnitIdentity& identity, const std::string& output,
                                         const std::string& command_line);

// Names for the units' progress lines that tell them apart: the first
// announcement text, with the second where units share the first.
std::vector<std::string> unit_labels(const std::vector<UnitIdentity>& units);

// Runs the read for every selected unit; returns the exit code.
int cmd_read_units(const Options& o, const UnitSelection& units);

}  // namespace zavimage
