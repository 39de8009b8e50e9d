// The OpenSSL 3 provider "zelvane_sm" that carries the toolkit's own SM3 ("SM3", aliases
// "tls1-sm3", "ChinaSM3", "sm2-sm3", "ChinaSM2withSM3", OID 1.2.156.10197.1.401) and SM4-CBC ("SM4-CBC", PKCS#7 padding on by default).
// OpenSSL's default provider knows the same names: fetch with ZELVANE_SM_PROPQUERY so that
// the toolkit's code is what runs. The same provider is built as the loadable module
// zelvane_sm.so for the stock openssl command.
#pragma once

#include <openssl/core.h>
#include <openssl/evp.h>

inline constexpr char ZELVANE_SM_PROVIDER_NAME[] = "zelvane_sm";
inline constexpr char ZELVANE_SM_PROPQUERY[] = "provider=zelvane_sm";

extern "C" int ZelvaneSM_ProviderInit(const OSSL_CORE_HANDLE* handle, const OSSL_DISPATCH* in,
                                      const OSSL_DISPATCH** out, void** provctx);
// The same provider with the system's SM2 as well (SMProviderSM2.h): what zelvane_sm.so offers.
// In this process the toolkit calls its SM2 directly, and OpenSSL's own SM2 stays the only one
// an unqualified fetch finds.
extern "C" int ZelvaneSM_ModuleProviderInit(const OSSL_CORE_HANDLE* handle, const OSSL_DISPATCH* in,
                                            const OSSL_DISPATCH** out, void** provctx);

// Adds the provider in-process and loads it into the default library context, leaving the
// default provider's fallback loading as it was. Safe to call any number of times from any
// thread; 1 when the provider is available, else 0.
int RegisterSMAlgorithms();

// The toolkit's SM3 digest and SM4-CBC cipher, fetched once from the provider (registering
// it first). Null when the provider could not be loaded.
const EVP_MD* GetSM3Digest();
const EVP_CIPHER* GetSM4CBCCipher();
