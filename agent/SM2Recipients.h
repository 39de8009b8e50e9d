// The recipients of SM2 envelopes among the certificates held in SM2 CSP key containers. An
// envelope names its recipient by the subject key identifier of the certificate only, and the
// private key never leaves the provider, which decrypts the session key itself.
#pragma once

#include "platform/core/WinTypes.h"
#include "sdk/access/ContainerCertificate.h"
#include "sdk/codec/ErrorCode.h"

#include <vector>

// The one container certificate of the listed providers ("||"-separated, not empty) whose
// subject key identifier is the given one and whose key can be used; 0xA0071001 when none or
// several match. The record is a new copy released with CertFreeUnregisteredCertContext.
ErrorCode GetRecipientUnregisteredCert(PUNREGISTERED_CERT_CONTEXT* ppContext,
                                       const BYTE* pbRecipientKeyID, DWORD cbRecipientKeyID,
                                       LPCWSTR lpwszSM2CSPList);

// Every such certificate, in list order, then container order; none is success. E_INVALIDARG
// for an empty list. Released with RemoveAllUnregisteredCertificates.
ErrorCode
GetRecipientUnregisteredCertificates(const BYTE* pbRecipientKeyID, DWORD cbRecipientKeyID,
                                     LPCWSTR lpwszSM2CSPList,
                                     std::vector<PUNREGISTERED_CERT_CONTEXT>& vecContexts);

// The session key that the container's key decrypts from a DER SM2Cipher, in a new array the
// caller wipes and frees with delete[]. The provider reads the ciphertext as x1 || y1 || C3 || C2.
ErrorCode DecryptSessionKeyByUnregisteredCertContext(DWORD* pcbSessionKey,
                                                     const UNREGISTERED_CERT_CONTEXT* pContext,
                                                     const BYTE* pbEncryptedKey,
                                                     DWORD cbEncryptedKey, BYTE** ppbSessionKey);
