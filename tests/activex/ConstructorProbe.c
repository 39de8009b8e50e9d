/* A library that is no PKCS#11 module: loading it runs its constructor, which leaves the file
   named by ZELVANE_PROBE_MARKER behind. */
#include <stdio.h>
#include <stdlib.h>

__attribute__((constructor)) static void LeaveMarker(void)
{
    const char* path = getenv("ZELVANE_PROBE_MARKER");
    FILE* f = path != NULL ? fopen(path, "w") : NULL;
    if (f != NULL) fclose(f);
}
