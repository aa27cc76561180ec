#include <sys/socket.h>

#include "serve/listen_socket.h"

namespace zavimage::serve {

// SO_REUSEADDR only: a restart may bind while old connections linger in
// TIME_WAIT. Not SO_REUSEPORT (the library's default), which would let
// another process listen on our port beside us.
void set_listen_socket_options(socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

}  // namespace zavimage::serve
