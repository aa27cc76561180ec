// unit_relay: native helper that holds the scripted units' sockets for test
// programs running under Wine (see unit_socket.h). Listens for control
// datagrams on 127.0.0.1:<port>; runs until killed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

namespace {

// One thread polls the control socket together with the unit sockets, which sit in a map keyed by
// address and port. A 'B' message binds a socket and records its sender as the controller, and an
// 'S' message sends a payload out of a bound socket. What a unit socket receives goes to its
// controller as an 'R' message. An 'S' for a pair that is not bound is dropped without a reply, so
// the bind has to come first.
struct Unit {
    int fd;
    sockaddr_in controller;
};

// Takes ip in network order but port in host order. Returns -1 if the bind fails, with the
// descriptor already closed.
int Bound(uint32_t ip, uint16_t port, bool reuse) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int one = 1;
    if (reuse) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = ip;
    a.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Works byte by byte because ports sit at odd offsets (5 and 11) and are little-endian on the
// wire.
uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
void Put16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || std::strcmp(argv[1], "--port") != 0) {
        std::fprintf(stderr, "usage: unit_relay --port PORT\n");
        return 2;
    }
    int control = Bound(htonl(INADDR_LOOPBACK), uint16_t(std::atoi(argv[2])), false);
    if (control < 0) {
        std::perror("unit_relay: control socket");
        return 1;
    }
    std::map<std::pair<uint32_t, uint16_t>, Unit> units;
    std::vector<uint8_t> buffer(70000);
    for (;;) {
        // Rebuilt on each pass because a 'B' can change the map. Entry 0 is the control socket,
        // and fds[i] belongs to keys[i].
        std::vector<pollfd> fds{{control, POLLIN, 0}};
        std::vector<std::pair<uint32_t, uint16_t>> keys{{0, 0}};
        for (auto& [key, unit] : units) {
            fds.push_back({unit.fd, POLLIN, 0});
            keys.push_back(key);
        }
        if (poll(fds.data(), fds.size(), -1) < 0) continue;
        for (size_t i = 0; i < fds.size(); ++i) {
            if (!(fds[i].revents & POLLIN)) continue;
            sockaddr_in from{};
            socklen_t len = sizeof from;
            // Leaves 13 bytes free in front (tag 1, address 4, port 2, sender address 4, sender
            // port 2), so an 'R' header fits without moving the payload.
            ssize_t n = recvfrom(fds[i].fd, buffer.data() + 13, buffer.size() - 13, 0,
                                 reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 0) continue;
            if (i > 0) {
                Unit& u = units[keys[i]];
                buffer[0] = 'R';
                std::memcpy(&buffer[1], &keys[i].first, 4);
                Put16(&buffer[5], keys[i].second);
                std::memcpy(&buffer[7], &from.sin_addr.s_addr, 4);
                Put16(&buffer[11], ntohs(from.sin_port));
                sendto(control, buffer.data(), size_t(n) + 13, 0,
                       reinterpret_cast<sockaddr*>(&u.controller), sizeof u.controller);
                continue;
            }
            const uint8_t* m = buffer.data() + 13;
            if (n >= 7 && m[0] == 'B') {
                uint32_t ip;
                std::memcpy(&ip, m + 1, 4);
                uint16_t port = Get16(m + 5);
                auto key = std::make_pair(ip, port);
                auto it = units.find(key);
                // UnitSocket::Bind repeats its 'B' when no reply comes in time, so a known pair is
                // closed and bound afresh. If that fails, the entry is erased, or the closed
                // descriptor would stay in the poll set.
                if (it != units.end()) close(it->second.fd);
                int fd = Bound(ip, port, true);
                if (fd >= 0) units[key] = Unit{fd, from};
                else units.erase(key);
                uint8_t reply[8] = {'b'};
                std::memcpy(reply + 1, m + 1, 6);
                reply[7] = fd >= 0 ? 1 : 0;
                sendto(control, reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from),
                       sizeof from);
            } else if (n >= 13 && m[0] == 'S') {
                uint32_t ip;
                std::memcpy(&ip, m + 1, 4);
                auto it = units.find({ip, Get16(m + 5)});
                if (it == units.end()) continue;
                sockaddr_in to{};
                to.sin_family = AF_INET;
                std::memcpy(&to.sin_addr.s_addr, m + 7, 4);
                to.sin_port = htons(Get16(m + 11));
                // Sending through the unit's own descriptor gives the datagram that unit's source
                // address. A 36-byte payload arrives as n = 49; n = 13 sends an empty datagram.
                sendto(it->second.fd, m + 13, size_t(n) - 13, 0, reinterpret_cast<sockaddr*>(&to),
                       sizeof to);
            }
        }
    }
}
