// Key pairs of an enrollment, generated in a new key container of the chosen CSP, and the
// PKCS#10 request signed with them inside the CSP.
#pragma once

#include "agent/enroll/EnrollEdition.h"
#include "agent/enroll/PKCS10Request.h"
#include "platform/crypt/WinCrypt.h"
#include "sdk/codec/ErrorCode.h"

#include <string>

namespace enroll {

inline constexpr int CERT_TYPE_SINGLE = 1;
inline constexpr int CERT_TYPE_DOUBLE = 2;
// The key length of a double request's exchange key and of the temporary key.
inline constexpr DWORD RSA_EXCHANGE_KEY_BITS = 1024;
inline constexpr DWORD SM2_KEY_BITS = 256;

// One key pair to generate.
struct KeyPairSpec {
    std::u16string wstrCSPName;
    bool bRSA = true;
    DWORD dwKeySpec = AT_KEYEXCHANGE; // AT_KEYEXCHANGE or AT_SIGNATURE, mapped for SM2
    DWORD dwKeyLength = 0;            // bits; 0 lets the CSP choose
    DWORD dwGenKeyFlags = 0;          // CryptGenKey flags besides the length
    bool bNewKeySet = true;
};

// An exchange key pair of the fixed length (RSA_EXCHANGE_KEY_BITS or SM2_KEY_BITS), without
// generation flags (so not exportable), in a new key set: the exchange key of a double request,
// the temporary key and the permission probe.
KeyPairSpec FixedExchangeKeySpec(const std::u16string& wstrCSPName, bool bRSA);

// Generates the pair in wstrContainerName (a new GUID name when empty and bNewKeySet) and exports
// its public key: RSA the DER RSAPublicKey, SM2 the provider's PUBLICKEYBLOB. *phProv is used when
// set and acquired otherwise; the caller releases it. When a new key set fails, it is deleted
// again. On success with bNewKeySet, wstrContainerName holds the container's name.
ErrorCode CreatePublicKey(EnrollEdition edition, std::u16string& wstrContainerName,
                          const KeyPairSpec& spec, HCRYPTPROV* phProv, ByteBuffer& publicKey);

// The provider type a CSP is acquired with: PROV_RSA_AES for the AES provider in the host,
// PROV_RSA_FULL otherwise.
DWORD GetProviderType(EnrollEdition edition, const std::u16string& wstrCSPName);

// A single (one exchange key pair) or double (exchange pair of fixed length, then a signing pair)
// certificate request in a new container. nKeySpec is the certificate type as well (1 or 2).
// The request is Base64 in lines of 64; the container's name comes back only on success, but the
// container and its keys stay in the CSP whatever happens after they were made.
struct CertRequisitionParams {
    std::u16string wstrCSPName;
    const char16_t* lpwszSubjectDN = nullptr;
    int nCertType = CERT_TYPE_SINGLE;
    int nKeySpec = CERT_TYPE_SINGLE;
    bool bRSA = true;
    int nKeyLength = 0;
    int nGenKeyFlags = 0;
    ALG_ID algHash = CALG_SHA1;
};
ErrorCode PKCS10CertRequisition(EnrollEdition edition, const CertRequisitionParams& params,
                                std::string& strRequest, std::u16string& wstrContainerName);

} // namespace enroll
