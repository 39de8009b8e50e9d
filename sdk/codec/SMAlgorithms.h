// The one place the codec modules take SM3 and SM4-CBC from: the system's own provider, fetched
// once and kept for the
// life of the process; null when no provider offers them.
#pragma once

#include <openssl/evp.h>

const EVP_MD* FetchSM3();
const EVP_CIPHER* FetchSM4CBC();
