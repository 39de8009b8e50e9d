// The one place the codec modules take SM3 and SM4-CBC from. Fetched once and kept for the
// life of the process; null when no provider offers them.
#pragma once

#include <openssl/evp.h>

// The toolkit's number of SM4-CBC in its cipher tables (OpenSSL 3 gives the NID to another
// object, so it is never passed to OpenSSL).
inline constexpr int NID_CHINA_SM4_CBC = 923;

const EVP_MD* FetchSM3();
const EVP_CIPHER* FetchSM4CBC();
