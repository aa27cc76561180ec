// Interface check of the private-network guard.
#include "tests/support/private_net.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#include <iphlpapi.h>
#include <windows.h>
#else
#include <net/if.h>
#endif

namespace zavtest {
namespace {

// Keeps test programs that broadcast from running on a real network. RequirePrivateNetwork asks
// NonLoopbackInterfaces for the names of the interfaces that are not loopback, returns if there
// are none, and otherwise prints the first name and ends the process with status 2. Windows tells
// loopback by interface type, POSIX by the name "lo".
std::vector<std::string> NonLoopbackInterfaces() {
    std::vector<std::string> found;
#ifdef _WIN32
    ULONG size = 0;
    // With no buffer, this call only stores the needed byte count in size; the second call fills
    // the list.
    GetAdaptersAddresses(AF_UNSPEC, 0, nullptr, nullptr, &size);
    std::vector<unsigned char> buffer(size + 1);
    auto* list = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data());
    if (size != 0 && GetAdaptersAddresses(AF_UNSPEC, 0, nullptr, list, &size) == NO_ERROR) {
        for (auto* a = list; a != nullptr; a = a->Next)
            if (a->IfType != IF_TYPE_SOFTWARE_LOOPBACK) found.push_back(a->AdapterName);
    }
#else
    // Asks the kernel (netlink) for this namespace's interfaces; /sys may
    // still show those of the namespace that mounted it.
    if (struct if_nameindex* list = if_nameindex()) {
        // The array ends with an entry whose if_index is 0.
        for (struct if_nameindex* i = list; i->if_index != 0; ++i)
            if (std::string(i->if_name) != "lo") found.push_back(i->if_name);
        if_freenameindex(list);
    }
#endif
    return found;
}

}  // namespace

void RequirePrivateNetwork(const char* program) {
    std::vector<std::string> others = NonLoopbackInterfaces();
    if (others.empty()) return;
    std::fprintf(stderr,
                 "%s: refusing to run: it broadcasts on the network, and this one has the "
                 "interface %s besides loopback.\nRun it inside a private network namespace: "
                 "scripts/private_network.sh [--wine] -- %s\n",
                 program, others.front().c_str(), program);
    std::exit(2);
}

}  // namespace zavtest
