// DER headers and object identifiers, shared by the certificate layer and the envelope engine.
#pragma once

#include "platform/core/WinTypes.h"

#include <string>
#include <vector>

// The length of identifier and length octets for a definite length.
DWORD DerHeaderLength(ULONGLONG cbContent);
// Writes identifier and length octets to pb (room for DerHeaderLength) and returns their count.
DWORD DerWriteHeader(BYTE* pb, BYTE bIdentifier, ULONGLONG cbContent);
void DerAppendHeader(std::vector<BYTE>& v, BYTE bIdentifier, ULONGLONG cbContent);

// Dotted text to the content octets of an OBJECT IDENTIFIER, and back (CRYPT_E_OID_FORMAT /
// CRYPT_E_ASN1_CORRUPT for malformed ones).
HRESULT OidToDer(const std::string& oid, std::vector<BYTE>* pContent);
HRESULT OidFromBer(const BYTE* pb, size_t cb, std::string* pOid);

// Where CERT_INFO wants a signer's issuer and serial number but the signer is named by subject
// key identifier, the issuer is Name { RDN { szOID_KEYID_RDN, OCTET STRING keyid } } and the
// serial number is empty: the name for a key identifier, and the key identifier of such a name
// (false for any other name).
std::vector<BYTE> KeyIdSignerName(const BYTE* pbKeyId, size_t cbKeyId);
bool KeyIdOfSignerName(const BYTE* pbName, size_t cbName, std::vector<BYTE>* pKeyId);
