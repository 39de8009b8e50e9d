// X.509 certificates held as encoded bytes on the OpenSSL side: reading them and checking that
// they may encipher keys. (The certificate filter has its own key-usage check on CryptoAPI
// contexts; the two take different arguments.)
#pragma once

#include "platform/core/WinTypes.h"
#include "sdk/codec/ErrorCode.h"

#include <ctime>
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

// Seconds since 1970-01-01 00:00 UTC of an ASN.1 UTCTime (YY below 50 is 20YY) or
// GeneralizedTime, with or without seconds, a fraction of a second ignored, and a zone 'Z' or
// +hhmm / -hhmm. Worked out by calendar arithmetic, so the process's time zone plays no part.
// -1 for any other form.
ErrorCode ASN1_TIME_To_UTCTime(const ASN1_TIME* pASN1Time, time_t* ptUTCTime);

// Builds and checks the certificate's chain against the store, under the store's verification
// parameters (a verification time among them). SM2-signed certificates are checked with the
// default user identity. 0xA0071031 when a certificate of the chain is not yet or no longer
// valid, 0xA0071033 for any other failure, -1 when no check could be started. pUntrusted, when
// given, offers intermediates that may complete the chain but are never taken as its anchor.
ErrorCode VerifyCertChainByTrustedStore(X509_STORE* pStore, X509* pX509,
                                        STACK_OF(X509) * pUntrusted = nullptr);

// The subject's first common name as UTF-8, in a new zero-filled array one byte longer than
// the text; the length does not count the zero. -1 without a subject or a common name.
ErrorCode GetX509SubjectCN(X509* pX509, char** ppszCN, int* pnCNLength);
