/*
 * Builds, links, reads, compares and encodes trees of ASN.1 nodes. A parent owns its children
 * through vetNodes, so attaching a node moves ownership to the parent, and a node that is only
 * borrowed has to be detached again before that parent is destroyed. The reading functions fetch
 * octets from a node's source through ReadNodeSourceEx, mostly under a size limit, and report a
 * failed read as null, false or an error code.
 */
#include "sdk/codec/NodeExHelpers.h"

#include "sdk/codec/CodecResult.h"
#include "sdk/codec/FileStream.h"
#include "sdk/codec/Misc.h"
#include "sdk/codec/OpenSSLPtr.h"
#include "sdk/codec/TraceHelper.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <openssl/objects.h>

namespace {

// The total is one tag octet, the length octets and the value: 200 octets of value need two length
// octets, giving 203. Callers cap the value at INT_MAX - 16, which leaves room for the header in
// the int.
void SetDeclaredLength(NodeEx* pNode, DWORD nValueLength)
{
    pNode->nValueLength = nValueLength;
    pNode->nLengthOfLength = static_cast<DWORD>(EncodeASN1Length(nullptr, nValueLength));
    pNode->nTotalSize = static_cast<int>(1 + pNode->nLengthOfLength + nValueLength);
}

} // namespace

NodeExPtr MakeLeaf(BYTE byTag, const BYTE* pbyValue, DWORD nValueLength)
{
    NodeEx* pNode = nullptr;
    if (CreateLeafNodeEx(&pNode, byTag, pbyValue, nValueLength) != VELM_OK) return nullptr;
    return NodeExPtr(pNode);
}

NodeExPtr MakeConstructed(BYTE byTag)
{
    return MakeLeaf(byTag, nullptr, 0);
}

// Takes pointers because the elements of an initializer list are const and could not be moved
// from. If a child is null or cannot be added, those already adopted are destroyed with the new
// parent, while the rest stay with the caller.
NodeExPtr MakeConstructedOf(BYTE byTag, std::initializer_list<NodeExPtr*> children)
{
    NodeExPtr pNode = MakeConstructed(byTag);
    if (!pNode) return nullptr;
    for (NodeExPtr* pChild : children)
        if (AdoptChild(pNode.get(), *pChild) != VELM_OK) return nullptr;
    return pNode;
}

// The content is not loaded: the node refers to the stream, which must stay open for as long as
// the value is to be read. Measuring it also rewinds it to offset 0.
NodeExPtr MakeFileLeaf(BYTE byTag, FILE* fpSourceFile)
{
    DWORD nSize = 0;
    if (GetFileSize_Ex(fpSourceFile, &nSize) != VELM_OK || nSize > INT_MAX - 16) return nullptr;
    NodeExPtr pNode = MakeLeaf(byTag, nullptr, 0);
    if (!pNode) return nullptr;
    pNode->fpSourceFile = fpSourceFile;
    pNode->ullValueOffset = 0;
    pNode->nSourceSize = nSize;
    SetDeclaredLength(pNode.get(), nSize);
    pNode->nEncodedContentLength = nSize;
    return pNode;
}

// The node declares nValueLength octets but is given neither a value nor a source for one, so its
// length fields must not be taken as proof of readable content.
NodeExPtr MakeHeaderOnlyLeaf(BYTE byTag, DWORD nValueLength)
{
    if (nValueLength > INT_MAX - 16) return nullptr;
    NodeExPtr pNode = MakeLeaf(byTag, nullptr, 0);
    if (pNode) SetDeclaredLength(pNode.get(), nValueLength);
    return pNode;
}

NodeExPtr MakeUnsigned32Integer(const BYTE* pbyValue)
{
    // Minimal DER: strict verifiers refuse an INTEGER with redundant leading zero octets, which
    // a 32-octet value has about once in 256.
    DWORD nSkip = 0;
    // A zero is kept when the next octet has its top bit set, as it then serves as the sign octet:
    // 00 00 80 becomes 00 80. The bound of 31 keeps nSkip + 1 in range and leaves one octet of an
    // all-zero value.
    while (nSkip < 31 && pbyValue[nSkip] == 0 && (pbyValue[nSkip + 1] & 0x80) == 0)
        ++nSkip;
    BYTE abyValue[33] = {};
    DWORD cbValue = 32 - nSkip;
    // Reached only with nSkip 0, because the loop never stops after skipping onto an octet with
    // its top bit set. The result is then 33 octets, exactly the size of the array.
    if ((pbyValue[nSkip] & 0x80) != 0) {
        std::memcpy(abyValue + 1, pbyValue + nSkip, cbValue);
        ++cbValue;
    } else {
        std::memcpy(abyValue, pbyValue + nSkip, cbValue);
    }
    return MakeLeaf(0x02, abyValue, cbValue);
}

// Unlike MakeUnsigned32Integer this keeps leading zeros, so the length depends on the first octet
// alone: 32 octets below 0x80, otherwise 33 with a zero in front.
NodeExPtr MakeFixed32Integer(const BYTE* pbyValue)
{
    BYTE abyValue[33] = {};
    const DWORD cbSign = (pbyValue[0] & 0x80) != 0 ? 1 : 0;
    std::memcpy(abyValue + cbSign, pbyValue, 32);
    return MakeLeaf(0x02, abyValue, 32 + cbSign);
}

ErrorCode EncodeTreeToArray(const NodeEx* pRoot, BYTE** ppbyEncoded, int* pnEncodedSize)
{
    if (ppbyEncoded == nullptr || pnEncodedSize == nullptr) return CODEC_E_FAILED;
    BYTE* pbyEncoded = nullptr;
    DWORD nSize = 0;
    int nDepth = 0;
    ErrorCode nResult = EncodeASN1ToMemory(pRoot, &pbyEncoded, &nSize, &nDepth);
    // Owned before the result is looked at, so a buffer is freed on each failing return, including
    // the one for a size beyond int.
    std::unique_ptr<BYTE[]> encoded(pbyEncoded);
    if (nResult != VELM_OK) return nResult;
    if (nSize > INT_MAX) return CODEC_E_FAILED;
    *ppbyEncoded = encoded.release();
    *pnEncodedSize = static_cast<int>(nSize);
    return VELM_OK;
}

ErrorCode AdoptChild(NodeEx* pParent, NodeExPtr& pChild)
{
    if (!pChild) return CODEC_E_FAILED;
    ErrorCode nResult = AddChild(pParent, pChild.get());
    // Released only once the parent holds the node; earlier would leak it on failure, and not at
    // all would delete it twice. On failure the caller still owns the child.
    if (nResult == VELM_OK) pChild.release();
    return nResult;
}

void DetachNode(NodeEx* pNode)
{
    NodeEx* pParent = pNode->pParent;
    if (pParent == nullptr) return;
    auto& children = pParent->vetNodes;
    auto it = std::find_if(children.begin(), children.end(),
                           [pNode](const NodeExPtr& p) { return p.get() == pNode; });
    if (it != children.end()) {
        // The entry must let go of the node first, as erasing an owning pointer would delete it.
        // The parent's length fields are not adjusted here.
        it->release();
        children.erase(it);
    }
    pNode->pParent = nullptr;
}

// Reads each node and its parent link, so the nodes and their parents must still be alive: declare
// this object after the tree it borrows for.
CBorrowedNodes::~CBorrowedNodes()
{
    for (int i = m_nCount - 1; i >= 0; --i)
        DetachNode(m_apNodes[i]);
}

ErrorCode CBorrowedNodes::Join(NodeEx* pParent, NodeEx* pChild)
{
    // A full table is refused before the child is added, so no child is ever attached without
    // being recorded for detaching.
    if (pChild == nullptr || m_nCount == MAX_BORROWED) return CODEC_E_FAILED;
    ErrorCode nResult = AddChild(pParent, pChild);
    if (nResult == VELM_OK) m_apNodes[m_nCount++] = pChild;
    return nResult;
}

// Records a node without attaching it; if it has no parent by the time of destruction, nothing is
// done to it.
ErrorCode CBorrowedNodes::Track(NodeEx* pChild)
{
    if (pChild == nullptr || m_nCount == MAX_BORROWED) return CODEC_E_FAILED;
    m_apNodes[m_nCount++] = pChild;
    return VELM_OK;
}

std::unique_ptr<BYTE[]> ReadNodeValue(const NodeEx* pNode, DWORD cbLimit)
{
    if (pNode->nValueLength > cbLimit || pNode->nValueLength > INT_MAX - 1) return nullptr;
    // The extra octet is zero, so the value can also be read as a terminated string.
    std::unique_ptr<BYTE[]> value(new (std::nothrow) BYTE[pNode->nValueLength + 1]());
    if (!value ||
        ReadNodeSourceEx(pNode, pNode->ullValueOffset, pNode->nValueLength, value.get()) != 0)
        return nullptr;
    return value;
}

// Joins the direct children only, in order: pieces of 3 and 5 octets give a length of 8. *pnLength
// is set only on success.
std::unique_ptr<BYTE[]> ReadJoinedValue(const NodeEx* pNode, DWORD* pnLength, DWORD cbLimit)
{
    if (pNode->vetNodes.empty()) {
        std::unique_ptr<BYTE[]> value = ReadNodeValue(pNode, cbLimit);
        if (value) *pnLength = pNode->nValueLength;
        return value;
    }
    // Summed in 64 bits so that the children's lengths cannot wrap before the limit is checked.
    uint64_t ullLength = 0;
    for (const auto& pChild : pNode->vetNodes)
        ullLength += pChild->nValueLength;
    if (ullLength > cbLimit || ullLength > INT_MAX - 1) return nullptr;
    std::unique_ptr<BYTE[]> value(new (std::nothrow) BYTE[ullLength + 1]());
    if (!value) return nullptr;
    BYTE* pbyOut = value.get();
    for (const auto& pChild : pNode->vetNodes) {
        if (ReadNodeSourceEx(pChild.get(), pChild->ullValueOffset, pChild->nValueLength, pbyOut) !=
            0)
            return nullptr;
        pbyOut += pChild->nValueLength;
    }
    *pnLength = static_cast<DWORD>(ullLength);
    return value;
}

std::unique_ptr<BYTE[]> ReadNodeTLV(const NodeEx* pNode, DWORD cbLimit)
{
    // The header is read from just before the value: with two length octets and the value at
    // offset 100, reading starts at 97. A value at offset 0, as MakeFileLeaf sets it, has no
    // header in its source and gives null.
    DWORD nHeader = 1 + pNode->nLengthOfLength;
    if (pNode->nTotalSize <= 0 || static_cast<DWORD>(pNode->nTotalSize) > cbLimit ||
        pNode->ullValueOffset < nHeader)
        return nullptr;
    std::unique_ptr<BYTE[]> tlv(new (std::nothrow) BYTE[pNode->nTotalSize]);
    if (!tlv || ReadNodeSourceEx(pNode, pNode->ullValueOffset - nHeader,
                                 static_cast<DWORD>(pNode->nTotalSize), tlv.get()) != 0)
        return nullptr;
    return tlv;
}

bool SameTagAndValue(const NodeEx* pFirst, const NodeEx* pSecond)
{
    if (pFirst->byTag != pSecond->byTag || pFirst->nValueLength != pSecond->nValueLength)
        return false;
    // Fixed pieces keep the memory use constant for any length: 2500 octets are compared as 1024,
    // 1024 and 452. A failed read counts as different.
    constexpr DWORD kPiece = 1024;
    BYTE abyFirst[kPiece], abySecond[kPiece];
    for (DWORD nDone = 0; nDone < pFirst->nValueLength;) {
        DWORD n = std::min(kPiece, pFirst->nValueLength - nDone);
        if (ReadNodeSourceEx(pFirst, pFirst->ullValueOffset + nDone, n, abyFirst) != 0 ||
            ReadNodeSourceEx(pSecond, pSecond->ullValueOffset + nDone, n, abySecond) != 0 ||
            std::memcmp(abyFirst, abySecond, n) != 0)
            return false;
        nDone += n;
    }
    return true;
}

// Prefixes longer than the 32-octet buffer never match, and neither does a value that cannot be
// read.
bool ValueBeginsWith(const NodeEx* pNode, const BYTE* pbyPrefix, DWORD cbPrefix)
{
    BYTE abyValue[32];
    return cbPrefix <= sizeof(abyValue) && pNode->nValueLength >= cbPrefix &&
           ReadNodeSourceEx(pNode, pNode->ullValueOffset, cbPrefix, abyValue) == 0 &&
           std::memcmp(abyValue, pbyPrefix, cbPrefix) == 0;
}

ErrorCode ReadObjectIdentifierText(const NodeEx* pNode, char** ppszText, int* pnTextLength)
{
    // An object identifier of more than a few hundred octets is no algorithm of ours.
    constexpr DWORD kMaxObjectIdentifier = 1024;
    std::unique_ptr<BYTE[]> tlv = ReadNodeTLV(pNode, kMaxObjectIdentifier);
    if (!tlv) return CODEC_E_FAILED;
    // A separate pointer, because d2i_ASN1_OBJECT advances the one it is given.
    const unsigned char* p = tlv.get();
    Asn1ObjectPtr object(d2i_ASN1_OBJECT(nullptr, &p, pNode->nTotalSize));
    // The first call only measures, without the NUL; the final 1 asks for dotted numbers even
    // where OpenSSL knows a name.
    int nLength = object ? OBJ_obj2txt(nullptr, 0, object.get(), 1) : 0;
    if (nLength <= 0) {
        TRACE_FAIL_A("d2i_ASN1_OBJECT", CODEC_E_FAILED, "no object identifier");
        return CODEC_E_FAILED;
    }
    std::unique_ptr<char[]> text(new (std::nothrow) char[static_cast<size_t>(nLength) + 1]());
    if (!text) return CODEC_E_FAILED;
    OBJ_obj2txt(text.get(), nLength + 1, object.get(), 1);
    *ppszText = text.release();
    *pnTextLength = nLength;
    return VELM_OK;
}

void RightAlign32(const BYTE* pbyValue, DWORD cbValue, BYTE* pbyOut32)
{
    std::memset(pbyOut32, 0, 32);
    // Shorter values get zeros in front, and longer ones keep their last 32 octets, which drops
    // the sign octet of a 33-octet INTEGER.
    DWORD n = std::min<DWORD>(cbValue, 32);
    std::memcpy(pbyOut32 + 32 - n, pbyValue + cbValue - n, n);
}
