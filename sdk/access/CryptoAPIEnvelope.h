// RSA digital envelopes (CMS EnvelopedData) through the crypt32 message functions: messages in
// memory with CryptEncryptMessage / CryptDecryptMessage, files streamed in 4 MiB blocks through
// CryptMsgOpenToEncode / CryptMsgOpenToDecode with the output written straight into the target
// file. Recipients are named by subject key identifier; opening finds the recipient's
// certificate and private key in the stores the caller hands in.
//
// Buffers handed out are new[] arrays the caller releases with delete[]. Output files are
// created new (never an existing file, never through a symbolic link) and removed again when
// the call that created them fails.
#pragma once

#include "platform/crypt/WinCrypt.h"
#include "platform/crypt/msg/CryptMsg.h"
#include "platform/crypt/msg/CryptMsgStream.h"
#include "sdk/codec/ErrorCode.h"

#include <vector>

// Parameters of a memory envelope: the content cipher (3DES-CBC unless named), recipients by
// subject key identifier. The caller releases *ppEncryptPara with delete.
ErrorCode GetEncryptionParameters(PCRYPT_ENCRYPT_MESSAGE_PARA* ppEncryptPara,
                                  LPCSTR pszContentEncryptionOID = CMS_OID_DES_EDE3_CBC);

// Fills *pRecipient with a key-transport record for the certificate (rsaEncryption to its
// public key, named by its subject key identifier); RelaseCMSRecipientInfo frees what it holds.
ErrorCode GetCMSRecipientsInfo(PCCERT_CONTEXT pCertContext, PCMSG_RECIPIENT_ENCODE_INFO pRecipient);
void RelaseCMSRecipientInfo(PCMSG_RECIPIENT_ENCODE_INFO pRecipient);

// The DER envelope for the recipients, followed by one zero byte its length does not count.
// pszContentEncryptionOID: CMS_OID_DES_EDE3_CBC or CMS_OID_RC4.
ErrorCode EncryptDatatoEnvelope(const std::vector<PCCERT_CONTEXT>& vecRecipientCerts,
                                const BYTE* pbData, DWORD cbData, BYTE** ppbEnvelope,
                                DWORD* pcbEnvelope,
                                LPCSTR pszContentEncryptionOID = CMS_OID_DES_EDE3_CBC);
// The plaintext of a DER envelope that a certificate of the stores (with its key) opens,
// followed by one zero byte its length does not count.
ErrorCode DecryptEnvelopeData(const std::vector<HCERTSTORE>& vecStores, const BYTE* pbEnvelope,
                              DWORD cbEnvelope, BYTE** ppbData, DWORD* pcbData);

// The stream output function of both file directions; pvArg is the FILE stream of the output
// file (the one output helper's stream, so the file is made and removed as every output is).
BOOL CmsgStreamOutputCallback(const void* pvArg, BYTE* pbData, DWORD cbData, BOOL fFinal);

// Feeds the whole file into an encoding message in 4 MiB blocks, the last one final (an empty
// file gives one final block of 0 bytes).
ErrorCode ProcessPlaintextFile(HCRYPTMSG hMsg, LPCWSTR lpwszPlainFile);
// pszContentEncryptionOID: CMS_OID_RC4 or CMS_OID_DES_EDE3_CBC; others fail with
// CRYPT_E_UNKNOWN_ALGO before the envelope file is created.
ErrorCode EncryptPlaintextFiletoEnvelopeFile(LPCWSTR lpwszPlainFile, LPCWSTR lpwszEnvelopeFile,
                                             const std::vector<PCCERT_CONTEXT>& vecRecipientCerts,
                                             LPCSTR pszContentEncryptionOID);

// The certificate of a recipient entry found by CERT_ID in the stores, in order, with its
// private key (a provider the caller releases with CryptReleaseContext). E_FAIL when no store
// holds it, or the last key-acquisition failure when one does but its key does not open.
ErrorCode GetCertofRecipient(const CMSG_CMS_RECIPIENT_INFO* pRecipientInfo,
                             const std::vector<HCERTSTORE>& vecStores,
                             PCCERT_CONTEXT* ppCertContext, HCRYPTPROV* phProv, DWORD* pdwKeySpec);
// Feeds the envelope into a decoding message in 4 MiB blocks and decrypts for the first
// recipient entry the stores can open as soon as the entries can be read.
ErrorCode ProcessEnvelopeFile(HCRYPTMSG hMsg, LPCWSTR lpwszEnvelopeFile,
                              const std::vector<HCERTSTORE>& vecStores);
ErrorCode DecryptEnvelopeFiletoPlaintextFile(LPCWSTR lpwszPlainFile,
                                             const std::vector<HCERTSTORE>& vecStores,
                                             LPCWSTR lpwszEnvelopeFile);
