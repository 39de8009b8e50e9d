// Detached PKCS#7 signatures over finished hash values with the held certificates. The
// classification of a Base64 PKCS#7 is in AgentCommon.h, which every edition shares.
#pragma once

#include "agent/AgentCommon.h"
#include "platform/core/WinTypes.h"
#include "platform/crypt/WinCrypt.h"
#include "sdk/access/ContainerCertificate.h"
#include "sdk/codec/ErrorCode.h"

#include <vector>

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
