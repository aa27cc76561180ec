// zavimage serve: the lab page for the acquisitions of every unit on the
// LAN; the server itself lives in serve/.
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <thread>

#include "cli/commands.h"
#include "errors.h"
#include "platform/child_process.h"
#include "platform/platform.h"
#include "serve/acquisition_table.h"
#include "serve/lab_server.h"
#include "serve/request_guard.h"
#include "serve/served_files.h"
#include "serve/unit_watch.h"

namespace zavimage {
namespace fs = std::filesystem;
using namespace serve;

int cmd_serve(const Options& o) {
    std::string error;
    const auto listen = parse_listen_address(o.listen.empty() ? "127.0.0.1:8470" : o.listen, error);
    if (!listen) throw ToolError(kExitUsage, "--listen: " + error);
    if (!o.token.empty() && (o.token.size() < 16 || o.token.find_first_of(" ;,\"\\") != std::string::npos))
        throw ToolError(kExitUsage, "--token: at least 16 characters, without spaces, ';', ',', '\"' or '\\'");
    std::error_code ec;
    const std::string dir_text = o.dir.empty() ? "." : o.dir;
    const fs::path dir = fs::canonical(path_from_utf8(dir_text), ec);
    if (ec || !fs::is_directory(dir)) throw ToolError(kExitFile, "--dir: '" + dir_text + "' is not a folder");

    // Beyond loopback anyone on the network could reach the page: it then
    // takes a token, made up here when none is given.
    std::string token = o.token;
    const bool made_up = !listen->loopback() && token.empty();
    if (made_up) token = random_token();

    AcquisitionTable table(dir, platform::own_executable_path());
    table.scan();
    UnitWatch units(o.wait_ms, std::chrono::seconds(10));
    LabServer server(*listen, RequestGuard(*listen, token), dir, table, units);
    if (!server.bind(error)) throw ToolError(kExitFile, error);

    std::string address = "http://" + listen->text() + "/";
    std::fprintf(stderr, "zavimage: serving '%s' at %s\n", utf8_of(dir).c_str(), address.c_str());
    if (made_up)
        std::fprintf(stderr, "zavimage: listening beyond loopback: open %s?token=%s (the token is new each start)\n",
                     address.c_str(), token.c_str());
    else if (!token.empty())
        std::fprintf(stderr, "zavimage: open %s?token=TOKEN with the token given to --token\n", address.c_str());
    std::fprintf(stderr, "zavimage: Ctrl+C stops serving and cancels the running acquisitions (their maps are kept)\n");
    std::fflush(stderr);

    std::thread http([&] { server.run(); });
    // The maps of the running acquisitions about twice a second; records
    // that other zavimage runs leave in the folder every few seconds.
    for (int turn = 1; !platform::interrupt_requested(); ++turn) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        table.refresh_maps();
        if (turn % 10 == 0) table.scan();
    }
    std::fputs("zavimage: stopping: cancelling the running acquisitions\n", stderr);
    server.stop();
    http.join();
    table.cancel_all();
    return kExitOk;  // the table's destructor waits for the children to save and end
}

}  // namespace zavimage
