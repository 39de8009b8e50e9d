/*
 * Reads ASN.1 from memory into Node trees and builds single TLVs in new arrays. Decoding sets the
 * source fields on a root and gives it to the shared tree walk, which calls back CopySource and
 * OnNodeParsed for the nodes it makes. Encoding goes from ASN1Encode through
 * CalculateASNValueLength, which refuses a length of 0, and then joins tag, length octets and
 * value.
 */
#include "sdk/codec/ASN1Engine.h"

#include "sdk/codec/ASN1Common.h"
#include "sdk/codec/TraceHelper.h"

#include <cinttypes>
#include <cstring>

namespace {

// A node at depth 256 fails; the names label the walk's trace output.
const asn1::ReaderPolicy kPolicy = {
    256,
    {u"GetASN1ValueLength", "GetASN1ValueLength"},
    {u"ParseASN1TLV", "ParseASN1TLV"},
    {u"GetInfiniteLength", "GetInfiniteLength"},
    {u"ParseNode", "ParseNode"},
};

// Compares the whole identifier octet, so SEQUENCE passes as 0x30 but not as 0x10.
bool IsEncodableTag(BYTE byTag)
{
    switch (byTag) {
    case 0x02: // INTEGER
    case 0x04: // OCTET STRING
    case 0x06: // OBJECT IDENTIFIER
    case 0x0C: // UTF8String
    case 0x13: // PrintableString
    case 0x16: // IA5String
    case 0x1E: // BMPString
    case 0x30: // SEQUENCE
    case 0x31: // SET
    case 0x80: // [0] primitive
    case 0xA0: // [0] constructed
        return true;
    default: return false;
    }
}

} // namespace

// Hooks of the shared tree walk for this engine's nodes.
static void CopySource(Node* pChild, const Node* pParent)
{
    // Pointers are shared, not owned. The walk copies from parent to child, so the root's fields
    // must be set before parsing starts.
    pChild->fpSourceFile = pParent->fpSourceFile;
    pChild->pbySourceBuffer = pParent->pbySourceBuffer;
    pChild->nFileSize = pParent->nFileSize;
    pChild->nBufferSize = pParent->nBufferSize;
}

// Runs when a header has been read and again once an indefinite length is resolved, so such a node
// is traced twice, first with length 4294967295.
static void OnNodeParsed(const Node* pNode)
{
    PrintNode(pNode);
}

void PrintNode(const Node* pNode)
{
    if (pNode == nullptr || !IsTraceEnabled(TRACE_FLAG_INFO)) return;
    char szLine[128];
    std::snprintf(szLine, sizeof szLine, "tag 0x%02X, length %u, offset %" PRIu64, pNode->byTag,
                  static_cast<unsigned>(pNode->nValueLength),
                  static_cast<uint64_t>(pNode->ullValueOffset));
    TraceValueA("PrintNode", "node", szLine);
}

ErrorCode DecodeASN1Memory(Node** ppRoot, const BYTE* pbyData, DWORD nDataSize)
{
    TraceHelper th(u"DecodeASN1Memory");
    if (ppRoot == nullptr) {
        TRACE_FAIL_A("Check parameter", E_INVALIDARG, "NULL == ppRoot");
        return E_INVALIDARG;
    }
    // Three octets is the least accepted, so even a complete two-octet TLV such as 05 00 is
    // refused.
    if (pbyData == nullptr || nDataSize < 3 || nDataSize > asn1::MAX_SOURCE_SIZE) {
        TRACE_FAIL_A("Check data size", ASN1_E_OUTER_TLV, "nDataSize < 3");
        return ASN1_E_OUTER_TLV;
    }
    std::unique_ptr<Node> pRoot(new (std::nothrow) Node);
    if (!pRoot) {
        TRACE_FAIL_A("New memory", E_OUTOFMEMORY, "NULL == pRoot");
        return E_OUTOFMEMORY;
    }
    pRoot->pbySourceBuffer = pbyData;
    pRoot->nBufferSize = nDataSize;
    // The tree keeps pbyData itself, not this local Source, which may go when the function
    // returns.
    asn1::Source source(pbyData, nDataSize);
    asn1::ParseStage stage;
    // Where the outer value ends is checked with its contents, so that a root claiming more
    // octets than the buffer holds is handed back before it fails.
    int nResult = asn1::ParseTree(source, kPolicy, false, std::move(pRoot), ppRoot, &stage);
    // pRoot was moved into ParseTree and has been freed by now. The walk's own -1 is replaced, so
    // callers can tell this case from failing contents.
    if (stage == asn1::ParseStage::OuterTLV) {
        TRACE_FAIL_A("ParseASN1TLV", ASN1_E_OUTER_TLV, "outer TLV unreadable");
        return ASN1_E_OUTER_TLV;
    }
    if (nResult != 0) TRACE_FAIL_A("ParseNode", nResult, "0 != nResult");
    return nResult;
}

ErrorCode CalculateASNValueLength(DWORD nLength, BYTE** ppbyLengthOctets, DWORD* pnCount)
{
    TraceHelper th(u"CalculateASNValueLength");
    if (ppbyLengthOctets == nullptr || pnCount == nullptr) {
        TRACE_FAIL_A("Check parameter", E_INVALIDARG, "NULL == ppbyLengthOctets");
        return E_INVALIDARG;
    }
    if (nLength == 0) {
        TRACE_FAIL_A("Check length", E_FAIL, "0 == nLength");
        return E_FAIL;
    }
    // A DWORD needs at most five of these octets.
    BYTE abyOctets[asn1::MAX_LENGTH_OCTETS];
    int nCount = asn1::EncodeLengthOctets(nLength, abyOctets);
    BYTE* pbyOctets = new (std::nothrow) BYTE[nCount];
    if (pbyOctets == nullptr) {
        TRACE_FAIL_A("New Memory", E_OUTOFMEMORY, "NULL == pbyOctets");
        return E_OUTOFMEMORY;
    }
    std::memcpy(pbyOctets, abyOctets, nCount);
    *ppbyLengthOctets = pbyOctets;
    *pnCount = static_cast<DWORD>(nCount);
    return VELM_OK;
}

ErrorCode ASN1Encode(DWORD dwTag, const BYTE* pbyValue, DWORD nValueLength, BYTE** ppbyEncoded,
                     DWORD* pnEncodedLength)
{
    TraceHelper th(u"ASN1Encode");
    // Higher bits are dropped: 0x130 encodes as 0x30.
    const BYTE byTag = static_cast<BYTE>(dwTag & 0xFF);
    if (!IsEncodableTag(byTag)) {
        TRACE_FAIL_A("Check tag", E_FAIL, "unsupported tag");
        return E_FAIL;
    }
    if (ppbyEncoded == nullptr || pnEncodedLength == nullptr ||
        (pbyValue == nullptr && nValueLength != 0)) {
        TRACE_FAIL_A("Check parameter", E_INVALIDARG, "NULL == pbyValue");
        return E_INVALIDARG;
    }
    BYTE* pbyLengthOctets = nullptr;
    DWORD nCount = 0;
    ErrorCode nResult = CalculateASNValueLength(nValueLength, &pbyLengthOctets, &nCount);
    if (nResult != VELM_OK) {
        TRACE_FAIL_A("CalculateASNValueLength", nResult, "VELM_OK != nResult");
        return nResult;
    }
    // Owns the octets from here, so the early returns below free them.
    std::unique_ptr<BYTE[]> pLengthOctets(pbyLengthOctets);
    // With a five-octet length field the largest value that fits is 0xFFFFFFF9 octets; one more
    // makes the total 0x100000000.
    const uint64_t ullTotal = 1ull + nCount + nValueLength;
    if (ullTotal > UINT32_MAX) {
        TRACE_FAIL_A("Check encoded size", E_FAIL, "nEncodedLength > 0xFFFFFFFF");
        return E_FAIL;
    }
    BYTE* pbyEncoded = new (std::nothrow) BYTE[ullTotal];
    if (pbyEncoded == nullptr) {
        TRACE_FAIL_A("New Memory", E_OUTOFMEMORY, "NULL == pbyEncoded");
        return E_OUTOFMEMORY;
    }
    // Three value octets under tag 04 come out as 04 03 and the value, ullTotal being 1 + 1 + 3 =
    // 5.
    pbyEncoded[0] = byTag;
    std::memcpy(pbyEncoded + 1, pLengthOctets.get(), nCount);
    std::memcpy(pbyEncoded + 1 + nCount, pbyValue, nValueLength);
    *ppbyEncoded = pbyEncoded;
    *pnEncodedLength = static_cast<DWORD>(ullTotal);
    return VELM_OK;
}
