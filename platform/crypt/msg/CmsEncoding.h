// DER TLVs for the envelope engine, and reading of the BER pieces the envelope header is made of.
#pragma once

#include "platform/core/WinTypes.h"
#include "platform/crypt/DerCodec.h"
#include "platform/crypt/msg/BerReader.h"
#include "platform/crypt/msg/CryptMsgStream.h"

#include <string>
#include <vector>

void DerAppendTlv(std::vector<BYTE>& v, BYTE bIdentifier, const BYTE* pb, size_t cb);
void DerAppendTlv(std::vector<BYTE>& v, BYTE bIdentifier, const std::vector<BYTE>& content);

// The content of an OCTET STRING element, primitive or constructed of pieces.
HRESULT ReadBerOctets(const BerTlv& tlv, std::vector<BYTE>* pOctets);
// A non-negative INTEGER of at most 32 bits.
HRESULT ReadBerDword(const BerTlv& tlv, DWORD* pdw);
// AlgorithmIdentifier: SEQUENCE { OID, parameters ANY OPTIONAL }.
HRESULT ReadBerAlgorithm(const BerTlv& tlv, CmsAlgorithm* pAlgorithm);
// The SET OF RecipientInfo.
HRESULT ReadBerRecipientInfos(const BerTlv& tlv, std::vector<CmsRecipientInfo>* pRecipients);
