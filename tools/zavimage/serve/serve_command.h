// `zavimage serve`: a page on a local address that lists the units, starts
// and cancels acquisitions (each a child `zavimage read`) and shows them live.
#pragma once

#include <string>

namespace zavimage::serve {

struct ServeOptions {
    std::string listen = "127.0.0.1:8470";  // --listen ADDR:PORT
    std::string dir = ".";                  // --dir: where images go and files are served from
    std::string token;                      // --token: required beyond loopback, else made up
    bool token_given = false;
    int wait_ms = 1500;                     // each unit listing's wait for announcements
};

// Serves until SIGINT/SIGTERM; returns the exit code or throws ToolError.
int run_serve(const ServeOptions& o);

}  // namespace zavimage::serve
