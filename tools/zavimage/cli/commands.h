// The sub-commands of zavimage, one file each in cli/.
#pragma once

#include "cli/options.h"

namespace zavimage {

// Each returns the process's exit code or throws ToolError / FileError.
int cmd_list(const Options& o);
int cmd_read(const Options& o);
int cmd_verify(const Options& o);
int cmd_write(const Options& o);
int cmd_summary(const Options& o);
int cmd_cancel(const Options& o);
int cmd_map(const Options& o);
int cmd_log(const Options& o);
// Serves the lab page until SIGINT/SIGTERM (serve/).
int cmd_serve(const Options& o);

}  // namespace zavimage
