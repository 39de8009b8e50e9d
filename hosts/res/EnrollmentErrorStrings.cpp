// The enrollment host's string table: the shared error texts without those its deliverable never
// carried (the import failures of the other editions, the PKCS#11 and internal fallbacks and the
// key-length text), so those codes are described by their code line alone.
#define ZELVANE_ENROLLMENT_STRING_TABLE
#include "sdk/codec/res/ErrorStrings.cpp"
