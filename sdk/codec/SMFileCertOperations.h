// What the signing, verification and envelope code reads from a certificate held as encoded
// bytes (PEM "CERTIFICATE" or DER): the SM2 public key, the issuer and serial number DER and
// the subject key identifier. Functions return 0 or -1; arrays handed out are new[] arrays the
// caller frees with delete[]. Nothing is handed out on failure.
#pragma once

#include "platform/core/WinTypes.h"
#include "sdk/codec/ErrorCode.h"
#include "sdk/codec/SMFileCertTypes.h"

#include <memory>

inline constexpr int SM2_COORDINATE_SIZE = 32;

// The public key's affine coordinates as 32 big-endian bytes each (left-padded with zeros).
// The key must be an elliptic-curve key whose coordinates fit in 32 bytes; the curve is not
// checked here (SM2 encryption refuses a point that is not on its curve).
ErrorCode GetPublicKeyXYFromSM2Cert(const BYTE* pbyCertData, int nCertDataSize, BYTE** ppbyX,
                                    int* pnXSize, BYTE** ppbyY, int* pnYSize);

// The same coordinates held by their owner.
struct SM2PublicKeyXY {
    std::unique_ptr<BYTE[]> x, y;
    ErrorCode Read(const BYTE* pbyCertData, int nCertDataSize);
};

// The DER of the issuer Name (a whole SEQUENCE TLV).
ErrorCode GetIssuerFromCert(const BYTE* pbyCertData, int nCertDataSize, BYTE** ppbyIssuer,
                            int* pnIssuerSize);

// The DER of the serial number (the whole INTEGER TLV).
ErrorCode GetSerialNumberFromCert(const BYTE* pbyCertData, int nCertDataSize,
                                  BYTE** ppbySerialNumber, int* pnSerialNumberSize);

// Both of them, the certificate read once.
ErrorCode GetIssuerAndSerialNumberFromCert(const BYTE* pbyCertData, int nCertDataSize,
                                           BYTE** ppbyIssuer, int* pnIssuerSize,
                                           BYTE** ppbySerialNumber, int* pnSerialNumberSize);

// The key identifier of the subjectKeyIdentifier extension: the content of the OCTET STRING
// that the extension value holds. -1 without the extension or when its value is not exactly
// one OCTET STRING.
ErrorCode GetSubjectKeyIDFromCert(const BYTE* pbyCertData, int nCertDataSize,
                                  BYTE** ppbySubjectKeyID, int* pnSubjectKeyIDSize);

// An SM2 key pair opened from an SM2 file certificate: the private key d and the public key's
// coordinates, 32 big-endian bytes each. The arrays belong to the caller; FreeSM2KeyPair wipes
// the private key before it frees them.
struct SM2_KEY_PAIR {
    BYTE* pbyPrivateKey;
    int nPrivateKeySize;
    BYTE* pbyPublicKeyX;
    int nPublicKeyXSize;
    BYTE* pbyPublicKeyY;
    int nPublicKeyYSize;
};

void FreeSM2KeyPair(SM2_KEY_PAIR* pKeyPair);

// Decodes the DER of an SM2 file certificate (SMFileCertTypes.h) and copies out the encrypted
// private key and the certificate's DER; a pair whose buffer pointer is null is not copied.
// 0xA0071103 when the bytes are not one.
ErrorCode ParseSM2PFX(const BYTE* pbySM2PFX, int nSM2PFXSize, BYTE** ppbyEncryptedPrivateKey,
                      int* pnEncryptedPrivateKeySize, BYTE** ppbyCertData, int* pnCertDataSize);

// Opens an SM2 file certificate with its PIN (NUL-terminated UTF-8). The key pair is filled
// when pKeyPair is given, the certificate handed out when both of its pointers are. A wrong PIN
// gives 0xA0071108 whether the padding fails, the key is longer than 32 bytes, or [d]G is not
// the certificate's public key.
ErrorCode DecryptSM2PFX(const BYTE* pbySM2PFX, int nSM2PFXSize, const char* pszPin,
                        SM2_KEY_PAIR* pKeyPair, BYTE** ppbyCertData, int* pnCertDataSize);
