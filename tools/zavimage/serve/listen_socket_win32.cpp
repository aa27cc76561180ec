#include <winsock2.h>

#include "serve/listen_socket.h"

namespace zavimage::serve {

// SO_EXCLUSIVEADDRUSE alone: Windows' SO_REUSEADDR would let another
// program bind our port and take our connections.
void set_listen_socket_options(socket_t sock) {
    BOOL yes = TRUE;
    setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
}

}  // namespace zavimage::serve
