// CryptoAPI: provider contexts. The provider table, key containers, keys and hashes grow here
// as the modules need them; a provider is an implementation object behind an HCRYPTPROV.
#pragma once

#include "platform/core/WinTypes.h"

using HCRYPTPROV = ULONG_PTR;
using HCRYPTKEY = ULONG_PTR;
using HCRYPTHASH = ULONG_PTR;

// Provider parameters.
inline constexpr DWORD PP_ENUMALGS = 1;
inline constexpr DWORD PP_ENUMCONTAINERS = 2;
inline constexpr DWORD PP_IMPTYPE = 3;
inline constexpr DWORD PP_NAME = 4;
inline constexpr DWORD PP_VERSION = 5;
inline constexpr DWORD PP_CONTAINER = 6;
inline constexpr DWORD PP_PROVTYPE = 16;
inline constexpr DWORD PP_UNIQUE_CONTAINER = 36;

// Algorithm identifiers.
inline constexpr ALG_ID CALG_MD5 = 0x8003;
inline constexpr ALG_ID CALG_SHA1 = 0x8004;
inline constexpr ALG_ID CALG_HMAC = 0x8009;
inline constexpr ALG_ID CALG_SHA_256 = 0x800C;
inline constexpr ALG_ID CALG_SHA_384 = 0x800D;
inline constexpr ALG_ID CALG_SHA_512 = 0x800E;
inline constexpr ALG_ID CALG_SM3 = 0x800F; // the SM3 hash of the SM2 providers
inline constexpr ALG_ID CALG_RC4 = 0x6801;
inline constexpr ALG_ID CALG_3DES = 0x6603;
inline constexpr ALG_ID CALG_AES_256 = 0x6610;

// The interface every provider implementation offers; the CryptoAPI functions dispatch to it.
class CryptProviderContext {
public:
    virtual ~CryptProviderContext() = default;
    // CryptGetProvParam semantics: a null pbData asks for the size.
    virtual BOOL GetProvParam(DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags) = 0;
};

inline HCRYPTPROV ToHCRYPTPROV(CryptProviderContext* p)
{
    return reinterpret_cast<HCRYPTPROV>(p);
}

BOOL CryptGetProvParam(HCRYPTPROV hProv, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                       DWORD dwFlags);
BOOL CryptReleaseContext(HCRYPTPROV hProv, DWORD dwFlags);
