#include "sdk/codec/SMAlgorithms.h"

#include "sdk/codec/sm/SMProvider.h"

// The system's own SM3 and SM4, from its provider; never OpenSSL's built-ins.
const EVP_MD* FetchSM3()
{
    return GetSM3Digest();
}

const EVP_CIPHER* FetchSM4CBC()
{
    return GetSM4CBCCipher();
}
