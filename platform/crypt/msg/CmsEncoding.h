// DER writing and object identifiers for the envelope engine, and reading of the BER pieces the
// envelope header is made of.
#pragma once

#include "platform/core/WinTypes.h"
#include "platform/crypt/msg/BerReader.h"
#include "platform/crypt/msg/CryptMsgStream.h"

#include <string>
#include <vector>

// The length of identifier and length octets for a definite length.
DWORD DerHeaderLength(ULONGLONG cbContent);
// Writes identifier and length octets to pb (room for DerHeaderLength) and returns their count.
DWORD DerWriteHeader(BYTE* pb, BYTE bIdentifier, ULONGLONG cbContent);
void DerAppendHeader(std::vector<BYTE>& v, BYTE bIdentifier, ULONGLONG cbContent);
void DerAppendTlv(std::vector<BYTE>& v, BYTE bIdentifier, const BYTE* pb, size_t cb);
void DerAppendTlv(std::vector<BYTE>& v, BYTE bIdentifier, const std::vector<BYTE>& content);

// Dotted text to the content octets of an OBJECT IDENTIFIER, and back (CRYPT_E_OID_FORMAT /
// CRYPT_E_ASN1_CORRUPT for malformed ones).
HRESULT OidToDer(const std::string& oid, std::vector<BYTE>* pContent);
HRESULT OidFromBer(const BYTE* pb, size_t cb, std::string* pOid);

// The content of an OCTET STRING element, primitive or constructed of pieces.
HRESULT ReadBerOctets(const BerTlv& tlv, std::vector<BYTE>* pOctets);
// A non-negative INTEGER of at most 32 bits.
HRESULT ReadBerDword(const BerTlv& tlv, DWORD* pdw);
// AlgorithmIdentifier: SEQUENCE { OID, parameters ANY OPTIONAL }.
HRESULT ReadBerAlgorithm(const BerTlv& tlv, CmsAlgorithm* pAlgorithm);
// The SET OF RecipientInfo.
HRESULT ReadBerRecipientInfos(const BerTlv& tlv, std::vector<CmsRecipientInfo>* pRecipients);
