/* A host program as a developer would build it against an installed ZavAPI:
 * prints the header's version, then reads from unit 0 and checks the data. */
#include <stdio.h>

#include "ZavAPI.h"
#include "ZavAPI_strerror.h"
#include "read_check.h"

int main(void) {
    printf("ZavAPI header %s (%d.%d.%d, 0x%06x)\n", ZAVAPI_VERSION_STRING, ZAVAPI_VERSION_MAJOR,
           ZAVAPI_VERSION_MINOR, ZAVAPI_VERSION_PATCH, (unsigned)ZAVAPI_VERSION_NUMBER);
    int rc = zav_read_check();
    printf("read check: %d\n", rc);
    printf("10038: %s\n", zavapi_strerror(10038));
    return rc;
}
