/* zavapi_strerror: a short text for a code that ZavAPI returns: the
 * library's own results and statuses, the Windows Sockets numbers it
 * reports, and the result codes of the simulated unit (zavsim). Any other
 * code up to 65535 is a unit's own result code.
 *
 * Header-only: one inline function, no export of the library. Include it
 * beside ZavAPI.h in C (C89 and later) or C++; it needs <stdint.h>. The texts are fixed English; the Python
 * package's zavapi.strerror gives the same ones. */
#ifndef ZAVAPI_STRERROR_H
#define ZAVAPI_STRERROR_H

#include <stdint.h>

/* How the function is declared: static inline from C99 and in C++; C89 has
 * no inline, so there it is static, inline where the compiler has a keyword
 * of its own for it (which also spares a host that calls nothing a warning
 * about an unused function). */
#if defined(__cplusplus) || (defined(__STDC_VERSION__) && __STDC_VERSION__ >= 199901L)
#define ZAVAPI_INLINE static inline
#elif defined(__GNUC__)
#define ZAVAPI_INLINE static __inline__
#elif defined(_MSC_VER)
#define ZAVAPI_INLINE static __inline
#else
#define ZAVAPI_INLINE static
#endif

#ifdef __cplusplus
extern "C" {
#endif

ZAVAPI_INLINE const char* zavapi_strerror(uint32_t code) {
    switch (code) {
        /* The library's statuses and results. A unit's result 3 or 4 reads
         * the same as the library's own code. */
        case 0: return "success";
        case 3: return "cancelled";  /* ZAV_STATUS_CANCELLED */
        case 4: return "an operation is running";  /* ZAV_STATUS_ACTIVE */
        case 12: return "data with a sector size other than 512 or 1: nothing was sent";  /* ZAV_RESULT_BAD_SECTOR_SIZE */
        case 87: return "data with a negative count: nothing was sent";  /* ZAV_RESULT_BAD_COUNT */
        case 0x10001: return "the read got none of its sectors although the unit reported success";  /* ZAV_STATUS_NO_DATA */
        case 0x10002: return "the read ended with sectors missing that the unit, asked again and again, did not send";  /* ZAV_STATUS_INCOMPLETE */
        case 0x10003: return "the write ended at a chunk that the unit, sent it again and again, acknowledged each time as another chunk";  /* ZAV_STATUS_UNACKNOWLEDGED */
        /* Windows Sockets numbers, on Linux too. */
        case 10013: return "the system refused the send";  /* WSAEACCES */
        case 10022: return "invalid argument to the socket layer, or out of memory";  /* WSAEINVAL */
        case 10038: return "the link is not open";  /* WSAENOTSOCK */
        case 10040: return "datagram too large for the socket";  /* WSAEMSGSIZE */
        case 10048: return "every local port from 52295 to 52395 is taken";  /* WSAEADDRINUSE */
        case 10049: return "no unit connected, or no such adapter address";  /* WSAEADDRNOTAVAIL */
        case 10050: return "the network is down";  /* WSAENETDOWN */
        case 10051: return "the network cannot be reached";  /* WSAENETUNREACH */
        case 10055: return "the system is out of socket buffers";  /* WSAENOBUFS */
        case 10065: return "the unit's address cannot be reached";  /* WSAEHOSTUNREACH */
        case 10091: return "Windows Sockets is not ready";  /* WSASYSNOTREADY */
        case 10092: return "Windows Sockets 2.2 is not supported";  /* WSAVERNOTSUPPORTED */
        /* The result codes of the simulated unit, zavsim (its README). */
        case 0x0101: return "the read touched a bad sector";
        case 0x0102: return "the range runs past the end of the disk";
        case 0x0103: return "the write's data differ from the data expected there: not written";
        case 0x0104: return "the write's range lies outside the disk: not written";
        case 0x0105: return "malformed request";
        case 0x0106: return "the write failed: read-only image or I/O error";
        case 0x0107: return "the read failed on the image";
        default: return code <= 0xFFFFu ? "the unit's own result code" : "not a code of ZavAPI";
    }
}

#ifdef __cplusplus
}
#endif

#endif /* ZAVAPI_STRERROR_H */
