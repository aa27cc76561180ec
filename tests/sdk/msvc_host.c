/* A host built for the MSVC target with no MSVC header, library or runtime:
 * clang --target=x86_64-pc-windows-msvc, lld-link with /nodefaultlib and an
 * entry point of its own, ZavAPI.lib as the only import library besides a
 * kernel32.lib that holds ExitProcess alone. It reports through its exit
 * code: 0 when the read from unit 0 was complete and right. */
#include <stdint.h>

#include "ZavAPI.h"
#include "read_check.h"

__declspec(dllimport) __declspec(noreturn) void __stdcall ExitProcess(unsigned int code);

void host_main(void) {
    ExitProcess((unsigned int)zav_read_check());
}
