// The key pair of an SM2 file certificate, recovered with its password for the length of one
// signing call, and the SM2 signed data the extended edition writes.
#pragma once

#include "platform/core/WinTypes.h"
#include "sdk/codec/ErrorCode.h"
#include "sdk/codec/OpenSSLPtr.h"
#include "sdk/codec/SMFileCertOperations.h"

#include <cstdio>
#include <memory>

// An SM2 file certificate is a few KiB of Base64; a file a page names that is larger is no SM2
// file certificate and is refused before anything is read into memory.
inline constexpr DWORD MAX_SM2_PFX_FILE_SIZE = 64u << 10;

// The DER of the SM2 file certificate that a stream holds as Base64 text, read whole from its
// current position: 0xA0071103 for a file over MAX_SM2_PFX_FILE_SIZE, 30 for a read error, the
// decoder's code for text that is no Base64.
ErrorCode ReadSM2PFXFile(FILE* fpSM2PFX, ByteArray* pDER, int* pnDERSize);

// Opens an SM2 file certificate (its DER) with a NUL-terminated UTF-8 password into the record,
// whose three arrays then belong to the caller (FreeSM2KeyPair wipes and frees them). Returns 0;
// 0xA0071103 when the bytes are not an SM2 file certificate; 0xA0071108 when the password does
// not open the key (also when the key it yields is not the certificate's); -1 when the
// certificate has no SM2 public key. The record is written only on success.
ErrorCode DecryptKeyPairFromSM2PFX(const char* pszPassword, SM2_KEY_PAIR* pKeyPair,
                                   const BYTE* pbySM2PFX, int nSM2PFXSize);

// Frees a key pair the caller owns on every path.
class CSM2KeyPairHolder {
public:
    CSM2KeyPairHolder() = default;
    ~CSM2KeyPairHolder() { FreeSM2KeyPair(&m_pair); }
    CSM2KeyPairHolder(const CSM2KeyPairHolder&) = delete;
    CSM2KeyPairHolder& operator=(const CSM2KeyPairHolder&) = delete;
    SM2_KEY_PAIR* Out() { return &m_pair; }
    const SM2_KEY_PAIR& Get() const { return m_pair; }

private:
    SM2_KEY_PAIR m_pair{};
};

// The SM2 signed data of one signer in a new[] array: content type 1.2.156.10197.6.1.4.2.2,
// digest SM3, signature algorithm 1.2.156.10197.1.301.1, the 64-octet r || s written as an
// OCTET STRING around SEQUENCE { r, s }, the certificate, and the data embedded only when
// bAttached is set. 87 for a raw signature that is not 64 octets; the encoder's codes otherwise.
ErrorCode Encode_PKCS7Signature(const BYTE* pbyRawSignature, int nRawSignatureSize,
                                const BYTE* pbyCertData, int nCertDataSize, const BYTE* pbyData,
                                int nDataSize, BOOL bAttached, BYTE** ppbyEncoded,
                                int* pnEncodedSize);
