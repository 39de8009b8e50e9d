// What the signing, verification and envelope code reads from a certificate held as encoded
// bytes (PEM "CERTIFICATE" or DER): the SM2 public key, the issuer and serial number DER and
// the subject key identifier. Functions return 0 or -1; arrays handed out are new[] arrays the
// caller frees with delete[]. Nothing is handed out on failure.
#pragma once

#include "platform/core/WinTypes.h"
#include "sdk/codec/ErrorCode.h"
#include "sdk/codec/SMFileCertTypes.h"

inline constexpr int SM2_COORDINATE_SIZE = 32;

// The public key's affine coordinates as 32 big-endian bytes each (left-padded with zeros).
// The key must be an elliptic-curve key whose coordinates fit in 32 bytes; the curve is not
// checked here (SM2 encryption refuses a point that is not on its curve).
ErrorCode GetPublicKeyXYFromSM2Cert(const BYTE* pbyCertData, int nCertDataSize, BYTE** ppbyX,
                                    int* pnXSize, BYTE** ppbyY, int* pnYSize);

// The DER of the issuer Name (a whole SEQUENCE TLV).
ErrorCode GetIssuerFromCert(const BYTE* pbyCertData, int nCertDataSize, BYTE** ppbyIssuer,
                            int* pnIssuerSize);

// The DER of the serial number (the whole INTEGER TLV).
ErrorCode GetSerialNumberFromCert(const BYTE* pbyCertData, int nCertDataSize,
                                  BYTE** ppbySerialNumber, int* pnSerialNumberSize);

// The key identifier of the subjectKeyIdentifier extension: the content of the OCTET STRING
// that the extension value holds. -1 without the extension or when its value is not exactly
// one OCTET STRING.
ErrorCode GetSubjectKeyIDFromCert(const BYTE* pbyCertData, int nCertDataSize,
                                  BYTE** ppbySubjectKeyID, int* pnSubjectKeyIDSize);
