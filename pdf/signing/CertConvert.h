// OpenSSL certificates handed to CryptoAPI, as the server-certificate check needs them.
#pragma once

#include "platform/crypt/WinCrypt.h"
#include "sdk/codec/ErrorCode.h"

#include <openssl/x509.h>
#include <openssl/x509v3.h>

// A new context of the certificate (CertFreeCertificateContext). 0x8007054F when it cannot be
// DER-encoded; the last error of CertCreateCertificateContext otherwise.
ErrorCode X509ToCertContext(X509* pX509, PCCERT_CONTEXT* ppCertContext);
// A new memory store (CertCloseStore) with the stack's certificates in order, self-signed ones
// left out: a root that a server sends along must never anchor its own chain. The first failure
// ends the walk with its code and hands nothing out.
ErrorCode X509StackToCertStore(STACK_OF(X509) * pStack, HCERTSTORE* phStore);
