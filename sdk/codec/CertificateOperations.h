// X.509 certificates held as encoded bytes on the OpenSSL side: reading them and checking that
// they may encipher keys. (The certificate filter has its own key-usage check on CryptoAPI
// contexts; the two take different arguments.)
#pragma once

#include "platform/core/WinTypes.h"
#include "sdk/codec/ErrorCode.h"

#include <openssl/x509.h>
#include <openssl/x509v3.h>

// A certificate given as PEM text (label "CERTIFICATE") or as DER. -1 when the bytes are
// neither. The caller frees the object with X509_free.
ErrorCode ConvertCertDataToX509(const BYTE* pbyCertData, int nCertDataSize, X509** ppX509);

// 0 when the certificate's keyUsage extension allows every usage of dwRequiredKeyUsage
// (OpenSSL's KU_* bits: keyEncipherment unless a signer asks for digitalSignature); 0xA0072021
// without the extension or a bit; -1 when its extensions cannot be read.
ErrorCode CheckX509KeyUsage(X509* pX509, DWORD dwRequiredKeyUsage = KU_KEY_ENCIPHERMENT);

// The same check on encoded bytes.
ErrorCode CheckCertKeyUsage(const BYTE* pbyCertData, int nCertDataSize,
                            DWORD dwRequiredKeyUsage = KU_KEY_ENCIPHERMENT);
