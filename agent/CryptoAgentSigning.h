// Classifying a Base64 PKCS#7 by the content type of its outer ContentInfo.
#pragma once

#include "platform/core/WinTypes.h"
#include "platform/crypt/WinCrypt.h"
#include "sdk/access/ContainerCertificate.h"
#include "sdk/codec/ErrorCode.h"

#include <vector>

inline constexpr int RSA_SIGNED_DATA = 1;
inline constexpr int SM2_SIGNED_DATA = 2;
inline constexpr int RSA_ENVELOPED_DATA = 3;
inline constexpr int SM2_ENVELOPED_DATA = 4;

// *pnType becomes one of the four kinds, or 0 with a failure: E_INVALIDARG for no text, the
// Base64 decoder's code, 0x8007000D for anything but a two-element ContentInfo of those kinds.
ErrorCode GetPKCS7Type(LPCSTR pszBase64, int nLength, int* pnType);

// A detached PKCS#7 (Base64, one line) over a finished hash value, signed by the key of the
// held store certificate with the given hash algorithm, or by the container of the held SM2
// certificate with SM3. E_INVALIDARG without a hash; NTE_BAD_ALGID for an algorithm without
// object identifiers; the provider's and the encoder's codes otherwise.
ErrorCode RSASignHashDataPKCS7Detached(const std::vector<BYTE>& vecHash,
                                       PCCERT_CONTEXT pCertContext, ALG_ID algHash,
                                       BSTR* pbstrSignature);
ErrorCode SM2SignHashDataPKCS7Detached(const std::vector<BYTE>& vecHash,
                                       const UNREGISTERED_CERT_CONTEXT* pUnregCert,
                                       BSTR* pbstrSignature);
