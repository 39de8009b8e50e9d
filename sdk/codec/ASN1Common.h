// What the two ASN.1 engines share: the length octets, the source of a parse (a caller's buffer
// or an open stream read by seeking) and the tree walk. Internal to sdk/codec.
#pragma once

#include "platform/core/WinTypes.h"
#include "sdk/codec/ErrorCode.h"
#include "sdk/codec/TraceHelper.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>

namespace asn1 {

// The value length a node carries while its length is indefinite.
inline constexpr DWORD INDEFINITE_LENGTH = 0xFFFFFFFF;
// Sizes and offsets live in 32-bit signed fields, so no source may reach 2 GiB.
inline constexpr uint64_t MAX_SOURCE_SIZE = 0x7FFFFFFF;
// Longest length octets either engine writes: 0x80 | n, then up to eight octets.
inline constexpr int MAX_LENGTH_OCTETS = 9;

// The minimal length octets of a definite length; returns their count.
int EncodeLengthOctets(uint64_t ullLength, BYTE (&abyOut)[MAX_LENGTH_OCTETS]);

// Universal primitives and context-specific primitives [0]-[15] are leaves; every other
// identifier octet is parsed for children, whatever its constructed bit says.
constexpr bool IsLeafTag(BYTE byTag)
{
    return byTag <= 0x1F || (byTag >= 0x80 && byTag <= 0x8F);
}

// 1 + length octets + value, or -1 while indefinite. A length no source can hold saturates:
// such a node always fails its range check.
int TotalSize(DWORD nLengthOfLength, DWORD nValueLength, bool bIndefinite);

// The octets a tree is parsed from. A file is read by seeking, through a small window so that
// headers cost no system call each; the stream's position is left anywhere.
class Source {
public:
    Source(const BYTE* pbyBuffer, uint64_t ullSize) : m_pbyBuffer(pbyBuffer), m_ullSize(ullSize) {}
    Source(FILE* fp, uint64_t ullSize) : m_fp(fp), m_ullSize(ullSize) {}
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;

    uint64_t Size() const { return m_ullSize; }
    // Copies cb octets at ullOffset; false when any of them is missing or unreadable.
    bool Read(uint64_t ullOffset, BYTE* pbyOut, size_t cb);
    // The offset of the first pair of zero octets in [ullFrom, ullEnd); false when none.
    bool FindZeroPair(uint64_t ullFrom, uint64_t ullEnd, uint64_t* pullPair);

private:
    bool LoadWindow(uint64_t ullOffset);

    const BYTE* m_pbyBuffer = nullptr;
    FILE* m_fp = nullptr;
    uint64_t m_ullSize = 0;
    static constexpr size_t WINDOW_SIZE = 4096;
    BYTE m_abyWindow[WINDOW_SIZE];
    uint64_t m_ullWindowStart = 0;
    size_t m_cbWindow = 0;
};

// Reads a whole range of a file; a short read fails, whatever the stream's error state says.
bool ReadFileRange(FILE* fp, uint64_t ullOffset, BYTE* pbyOut, size_t cb);

// One identifier and length, as the reader found them.
struct TLV {
    BYTE byTag = 0;
    DWORD nLengthOfLength = 0;
    DWORD nValueLength = 0;
    uint64_t ullValueOffset = 0;
    bool bIndefinite = false;
};

// A step's name for the two trace forms.
struct StepName {
    LPCWSTR lpwszName;
    const char* pszName;
};

// The differences between the two readers.
struct ReaderPolicy {
    int nDepthLimit; // the depth at which a node fails; the root is at depth 1
    StepName getLength, parseTLV, infiniteLength, parseNode;
};

void TraceReaderFailure(const StepName& function, const char* pszFile, int nLine,
                        const char* pszStep, const char* pszReason);

// The TLV at ullPos: its identifier octet and length octets must lie before ullRangeEnd, and with
// bCheckValueEnd so must a definite value. Length octets beyond four are refused.
int ReadTLV(Source& source, uint64_t ullPos, uint64_t ullRangeEnd, bool bCheckValueEnd,
            const ReaderPolicy& policy, TLV* pTLV);
// The value length of an indefinite primitive: up to and including the first two zero octets.
int FindIndefiniteLength(Source& source, uint64_t ullValueOffset, uint64_t ullRangeEnd,
                         const ReaderPolicy& policy, DWORD* pnValueLength);

template <class TNode> void SetFromTLV(TNode* pNode, const TLV& tlv)
{
    pNode->byTag = tlv.byTag;
    pNode->nLengthOfLength = tlv.nLengthOfLength;
    pNode->nValueLength = tlv.nValueLength;
    pNode->ullValueOffset = tlv.ullValueOffset;
    pNode->wInfiniteLength = tlv.bIndefinite ? 1 : 0;
    pNode->nTotalSize = TotalSize(tlv.nLengthOfLength, tlv.nValueLength, tlv.bIndefinite);
}

// Parses the contents of pNode (and everything below it) from the source. Children must end
// within their parent and the parent within ullLimit. TNode provides the common fields; the
// engine provides CopySource(child, parent) and OnNodeParsed(node) for its node type.
template <class TNode>
int ParseNodeContents(Source& source, const ReaderPolicy& policy, TNode* pNode, int* pnDepth,
                      uint64_t ullLimit)
{
    const StepName& self = policy.parseNode;
    TraceHelper th(self.lpwszName);
    struct DepthGuard {
        int* p;
        ~DepthGuard() { --*p; }
    } guard{pnDepth};
    if (++*pnDepth >= policy.nDepthLimit) {
        TraceReaderFailure(self, __FILE_NAME__, __LINE__, "Check recursive deep level",
                           "nDepth >= limit");
        return -1;
    }
    const bool bIndefinite = pNode->wInfiniteLength != 0;
    if (!bIndefinite && pNode->ullValueOffset + pNode->nValueLength > ullLimit) {
        TraceReaderFailure(self, __FILE_NAME__, __LINE__, "Check value range",
                           "value end > range end");
        return -1;
    }
    if (IsLeafTag(pNode->byTag)) {
        if (!bIndefinite) return 0;
        DWORD nValueLength = 0;
        int nResult =
            FindIndefiniteLength(source, pNode->ullValueOffset, ullLimit, policy, &nValueLength);
        if (nResult != 0) return nResult;
        pNode->nValueLength = nValueLength;
        pNode->nTotalSize = TotalSize(pNode->nLengthOfLength, nValueLength, false);
        pNode->wInfiniteLength = 0;
        OnNodeParsed(pNode);
        return 0;
    }

    // An indefinite node's contents may run to the end of its range, and end at its
    // end-of-contents octets.
    const uint64_t ullBegin = pNode->ullValueOffset;
    const uint64_t ullEnd = bIndefinite ? ullLimit : ullBegin + pNode->nValueLength;
    uint64_t ullConsumed = 0;
    while (bIndefinite || ullConsumed < pNode->nValueLength) {
        TLV tlv;
        int nResult = ReadTLV(source, ullBegin + ullConsumed, ullEnd, true, policy, &tlv);
        if (nResult != 0) return nResult;

        std::unique_ptr<TNode> pChild(new (std::nothrow) TNode);
        if (!pChild) {
            TraceReaderFailure(self, __FILE_NAME__, __LINE__, "New memory", "NULL == pChild");
            return -1;
        }
        CopySource(pChild.get(), pNode);
        SetFromTLV(pChild.get(), tlv);
        pChild->pParent = pNode;
        OnNodeParsed(pChild.get());

        nResult = ParseNodeContents(source, policy, pChild.get(), pnDepth, ullEnd);
        if (nResult != 0) return nResult;
        ullConsumed += static_cast<uint64_t>(pChild->nTotalSize);
        try {
            pNode->vetNodes.push_back(std::move(pChild));
        } catch (const std::bad_alloc&) {
            TraceReaderFailure(self, __FILE_NAME__, __LINE__, "vetNodes.push_back",
                               "std::bad_alloc");
            return -1;
        }

        if (!bIndefinite) {
            if (ullConsumed > pNode->nValueLength) {
                TraceReaderFailure(self, __FILE_NAME__, __LINE__, "Check children size",
                                   "nConsumed > nLength");
                return -1;
            }
            continue;
        }
        const uint64_t ullPos = ullBegin + ullConsumed;
        BYTE abyEnd[2];
        if (ullPos + 2 > ullEnd || !source.Read(ullPos, abyEnd, 2)) {
            TraceReaderFailure(self, __FILE_NAME__, __LINE__, "Check end-of-contents",
                               "no end-of-contents");
            return -1;
        }
        if (abyEnd[0] == 0 && abyEnd[1] == 0) {
            pNode->nValueLength = static_cast<DWORD>(ullConsumed + 2);
            pNode->nTotalSize = TotalSize(pNode->nLengthOfLength, pNode->nValueLength, false);
            pNode->wInfiniteLength = 0;
            OnNodeParsed(pNode);
            break;
        }
    }
    return 0;
}

// How a whole parse ended.
enum class ParseStage { Done, OuterTLV, Contents };

// Reads the outer TLV at offset 0 into pRoot (whose source fields the caller set), hands the root
// to *ppRoot and parses its contents. When the outer TLV fails, pRoot is freed and *ppRoot left
// untouched. bCheckOuterValueEnd: whether a root whose value runs past the source fails there
// or, handed back first, with its contents.
template <class TNode>
int ParseTree(Source& source, const ReaderPolicy& policy, bool bCheckOuterValueEnd,
              std::unique_ptr<TNode> pRoot, TNode** ppRoot, ParseStage* pStage)
{
    TLV tlv;
    int nResult = ReadTLV(source, 0, source.Size(), bCheckOuterValueEnd, policy, &tlv);
    if (nResult != 0) {
        *pStage = ParseStage::OuterTLV;
        return nResult;
    }
    SetFromTLV(pRoot.get(), tlv);
    OnNodeParsed(pRoot.get());
    TNode* pTree = pRoot.release();
    *ppRoot = pTree;
    int nDepth = 0;
    nResult = ParseNodeContents(source, policy, pTree, &nDepth, source.Size());
    *pStage = nResult == 0 ? ParseStage::Done : ParseStage::Contents;
    return nResult;
}

} // namespace asn1
