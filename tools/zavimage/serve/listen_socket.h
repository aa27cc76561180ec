// Options of the server's listening socket, per system (listen_socket_posix.cpp,
// listen_socket_win32.cpp): a second server on the same port must fail, not
// share the port with us.
#pragma once

#include <httplib.h>

namespace zavimage::serve {

void set_listen_socket_options(socket_t sock);

}  // namespace zavimage::serve
