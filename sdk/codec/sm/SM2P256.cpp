#include "sdk/codec/sm/SM2Curve.h"

bool SM2P256_Available()
{
    return false;
}
bool SM2P256_MulBase(const unsigned char*, unsigned char*, unsigned char*)
{
    return false;
}
bool SM2P256_MulPoint(const unsigned char*, const unsigned char*, const unsigned char*,
                      unsigned char*, unsigned char*)
{
    return false;
}
bool SM2P256_MulBaseAddPoint(const unsigned char*, const unsigned char*, const unsigned char*,
                             const unsigned char*, unsigned char*, unsigned char*)
{
    return false;
}
