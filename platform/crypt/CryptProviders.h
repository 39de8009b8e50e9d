// The providers of this system. Four software RSA providers carry the Microsoft names the
// modules look for and share one set of key containers, as those providers do; a vendor-style
// RSA provider and an SM2 provider stand in for the providers of key devices, each with its
// own containers. The two vendor names are settings: ZELVANE_RSA_CSP_NAME and
// ZELVANE_SM2_CSP_NAME in the environment.
#pragma once

#include "platform/crypt/WinCrypt.h"

#include <string>

inline constexpr LPCWSTR ZELVANE_RSA_CSP_DEFAULT_NAME = u"ZELVANE RSA CSP v1.0";
inline constexpr LPCWSTR ZELVANE_SM2_CSP_DEFAULT_NAME = u"ZELVANE SM2 CSP v1.0";

std::u16string GetVendorRsaProviderName();
std::u16string GetSm2ProviderName();

// Key blobs of the device providers that carry a key the certification authority encrypted to
// the container's exchange key, by reference: a BLOBHEADER of PRIVATEKEYBLOB with reserved set
// to ENCRYPTED_KEY_BLOB_RESERVED, then the fields below, packed; the data stays the caller's
// and must live until CryptImportKey returns. dwDataBits is 8 times the data's byte length.
// RSA data: SEQUENCE { INTEGER 1, OID rsaEncryption, OID of the symmetric cipher, OCTET STRING
// the 3DES key encrypted with PKCS#1 v1.5 (most significant byte first), OCTET STRING the
// PKCS#1 RSAPrivateKey under 3DES-ECB with PKCS#5 padding }. SM2 data: C1 (x || y) || C3 || C2
// of the 32-byte private key. The imported key replaces the container's exchange key. With the
// key that decrypts the blob given to CryptImportKey (hPubKey, a key of the same provider), a
// verification context without a container takes the key in memory only: a trial that leaves
// every container as it was.
inline constexpr WORD ENCRYPTED_KEY_BLOB_RESERVED = 1;
#pragma pack(push, 1)
struct ENCRYPTED_RSA_KEY_BLOB {
    BLOBHEADER hdr; // aiKeyAlg CALG_RSA_KEYX
    ALG_ID aiAlgid; // CALG_RSA_KEYX
    DWORD dwKeyBits;
    DWORD dwDataBits;
    const BYTE* pbData;
};
struct ENCRYPTED_SM2_KEY_BLOB {
    BLOBHEADER hdr; // aiKeyAlg CALG_SM2_KEYX
    ALG_ID aiAlgid; // CALG_SM2_KEYX
    DWORD dwDataBits;
    const BYTE* pbData;
};
#pragma pack(pop)
// The data a blob may refer to at most.
inline constexpr DWORD ENCRYPTED_KEY_MAX_DATA = 64 * 1024;
