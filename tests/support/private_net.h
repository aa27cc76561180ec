// Guard for test programs that open the library's link: Open broadcasts to
// 255.255.255.255, so they run only where the only network is loopback.
#pragma once

namespace zavtest {
// Exits the process with a message when any interface but loopback exists.
void RequirePrivateNetwork(const char* program);
}  // namespace zavtest
