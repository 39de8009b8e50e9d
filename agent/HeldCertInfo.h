// The answers to a page's questions about a certificate an agent holds.
#pragma once

#include "platform/core/WinTypes.h"
#include "platform/crypt/WinCrypt.h"
#include "sdk/access/ContainerCertificate.h"
#include "sdk/codec/ErrorCode.h"

#include <string>

// Signature-algorithm OID prefixes that tell an RSA certificate from an SM2 one.
inline constexpr char RSA_SIGNATURE_ALG_PREFIX[] = "1.2.840.113549";
inline constexpr char SM2_SIGNATURE_ALG_PREFIX[] = "1.2.156.10197";

// One property of a held certificate by its name, in any letter case: "SubjectDN", "IssuerDN",
// "SubjectCN", "SerialNumber" (lower-case hex, most significant byte first), "CertType" ("SM2"
// or "RSA"), "CSPName", "CertTimeFrom", "CertTimeTo" (local time) or "CertContent" (Base64).
// pUnregistered is the container record of an SM2 certificate held only in a container, whose
// provider it names without opening anything. E_INVALIDARG for another name; 0xA0071003 for an
// empty simple name; 0xA0072401 for "CertType" of a certificate that is neither.
ErrorCode QueryHeldCertInfo(PCCERT_CONTEXT pCert, const UNREGISTERED_CERT_CONTEXT* pUnregistered,
                            LPCWSTR lpwszInfoType, std::u16string& strText);
