#include "sdk/codec/SMAlgorithms.h"

const EVP_MD* FetchSM3()
{
    static const EVP_MD* s_md = EVP_MD_fetch(nullptr, "SM3", nullptr);
    return s_md;
}

const EVP_CIPHER* FetchSM4CBC()
{
    static const EVP_CIPHER* s_cipher = EVP_CIPHER_fetch(nullptr, "SM4-CBC", nullptr);
    return s_cipher;
}
