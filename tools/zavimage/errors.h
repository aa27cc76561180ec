// zavimage's exit codes and the error that carries one up to main(); shared by
// every stage.
#pragma once

#include <stdexcept>
#include <string>

namespace zavimage {

enum ExitCode : int {
    kExitOk = 0,
    kExitUnitResult = 1,     // the operation ended with a non-zero result code (3: cancelled)
    kExitUsage = 2,          // bad command line
    kExitNoUnit = 3,         // no unit announced itself within the wait
    kExitBadIndex = 4,       // --unit names no listed unit
    kExitFile = 5,           // image, map, status or input file could not be used
    kExitResumeRefused = 6,  // the map does not belong to this unit, range or sector size
    kExitMismatch = 7,       // verify, --verify: the unit's data differ from the image or the written data
    kExitTimeout = 8,        // no data and no end for --timeout seconds; cancelled
    kExitInterrupted = 9,    // SIGINT/SIGTERM; cancelled, state saved
    kExitLink = 10,          // the link did not open or a request could not be sent
    kExitIncomplete = 11,    // ended with result 0, but sectors of the range never arrived
    kExitNoSpace = 12,       // the disk that holds the image, map or record is full (or too small to start)
    kExitBadSectors = 13,    // every sector arrived, some with a non-zero status byte (bad sectors)
};

class ToolError : public std::runtime_error {
public:
    ToolError(int exit_code, const std::string& message) : std::runtime_error(message), m_exit_code(exit_code) {}
    int exit_code() const { return m_exit_code; }

private:
    int m_exit_code;
};

}  // namespace zavimage
