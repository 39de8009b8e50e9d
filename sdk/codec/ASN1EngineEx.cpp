/*
 * Builds, parses, copies and serialises NodeEx trees whose values may sit in the node, in a
 * caller's buffer or in an open file. CreateLeafNodeEx and AddChild assemble a tree from the
 * leaves up, adding lengths as they go; the decoders make one that refers back to its source.
 * Encoder walks a tree depth first, writing headers and fetching values from wherever the node
 * keeps them. Two lengths run through all this: nValueLength is what a header announces,
 * nEncodedContentLength what counts towards the size of an in-memory encoding.
 */
#include "sdk/codec/ASN1EngineEx.h"

#include "sdk/codec/ASN1Common.h"
#include "sdk/codec/FileStream.h"
#include "sdk/codec/Misc.h"
#include "sdk/codec/TraceHelper.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace {

const asn1::ReaderPolicy kPolicy = {
    128,
    {u"GetASN1ValueLengthEx", "GetASN1ValueLengthEx"},
    {u"ParseASN1TLVEx", "ParseASN1TLVEx"},
    {u"GetInfiniteLengthEx", "GetInfiniteLengthEx"},
    {u"ParseNodeEx", "ParseNodeEx"},
};

// Runs the real encoder and drops its octets, so sizes computed here match what is written: 1 for
// 127, 2 for 128, 3 for 256.
int LengthOctetCount(ULONGLONG ullLength)
{
    BYTE abyOctets[asn1::MAX_LENGTH_OCTETS];
    return asn1::EncodeLengthOctets(ullLength, abyOctets);
}

// Writes one tree to a buffer sized from its root, or to a stream. Every copy into the buffer is
// checked against its size, since the size comes from lengths recorded by the tree's builder.
class Encoder {
public:
    // fpOut null: encode into an array sized from the root.
    Encoder(FILE* fpOut, LPCWSTR lpwszFunction, int* pnDepth)
        : m_fpOut(fpOut), m_lpwszFunction(lpwszFunction), m_pnDepth(pnDepth)
    {
    }

    // bRoot makes the array mode allocate; nested calls pass false and append to the same output.
    ErrorCode EncodeNode(const NodeEx* pNode, bool bRoot);
    uint64_t Written() const { return m_ullWritten; }
    DWORD Capacity() const { return m_nCapacity; }
    std::unique_ptr<BYTE[]> TakeArray() { return std::move(m_pArray); }

private:
    bool Put(const BYTE* pby, size_t cb);
    bool PutFromFile(FILE* fpSource, uint64_t ullOffset, DWORD cb);
    ErrorCode EncodeLeafValue(const NodeEx* pNode);

    FILE* m_fpOut;
    std::unique_ptr<BYTE[]> m_pArray;
    DWORD m_nCapacity = 0;
    // In array mode never above m_nCapacity, which keeps the subtractions in Put and PutFromFile
    // from wrapping.
    uint64_t m_ullWritten = 0;
    LPCWSTR m_lpwszFunction;
    // The caller's counter, shared by the whole recursion; null leaves depth unchecked.
    int* m_pnDepth;
};

// Counts a run of octets once it is written whole, so after a failed fwrite Written() leaves out
// the partial run.
bool Encoder::Put(const BYTE* pby, size_t cb)
{
    if (cb == 0) return true;
    if (m_fpOut != nullptr) {
        if (fwrite(pby, 1, cb, m_fpOut) != cb) return false;
    } else {
        if (cb > m_nCapacity - m_ullWritten) return false;
        std::memcpy(m_pArray.get() + m_ullWritten, pby, cb);
    }
    m_ullWritten += cb;
    return true;
}

bool Encoder::PutFromFile(FILE* fpSource, uint64_t ullOffset, DWORD cb)
{
    if (m_fpOut == nullptr) {
        // Checked here because the read below fills the array without going through Put.
        if (cb > m_nCapacity - m_ullWritten) return false;
        if (!asn1::ReadFileRange(fpSource, ullOffset, m_pArray.get() + m_ullWritten, cb))
            return false;
        m_ullWritten += cb;
        return true;
    }
    const DWORD nBlock = std::min(cb, ASN1_FILE_COPY_BLOCK_SIZE);
    std::unique_ptr<BYTE[]> pBuffer(new (std::nothrow) BYTE[nBlock]);
    if (!pBuffer) return false;
    // One seek serves the whole loop, as each fread goes on where the last one ended. The source
    // must therefore not be the stream being written.
    if (!SeekStream(fpSource, ullOffset)) return false;
    // Every block must arrive whole: a file that shrank since it was measured ends the copy
    // instead of spinning on reads of nothing.
    for (DWORD nLeft = cb; nLeft > 0;) {
        const DWORD nChunk = std::min(nLeft, nBlock);
        if (fread(pBuffer.get(), 1, nChunk, fpSource) != nChunk) return false;
        if (!Put(pBuffer.get(), nChunk)) return false;
        nLeft -= nChunk;
    }
    return true;
}

// Takes the first place that has octets: the node's own pValue, then the memory source, then the
// file. An owned value is measured by nEncodedContentLength, source octets by nValueLength.
ErrorCode Encoder::EncodeLeafValue(const NodeEx* pNode)
{
    if (pNode->pValue && pNode->nEncodedContentLength != 0) {
        if (!Put(pNode->pValue.get(), pNode->nEncodedContentLength)) {
            TRACE_FAIL_A("Copy pValue", -1, "write beyond the encoded size");
            return -1;
        }
    } else if (pNode->pbySourceBuffer != nullptr && pNode->nValueLength != 0) {
        // Tested before the pointer is formed, in 64 bits so that the sum does not wrap at 4 GiB.
        // In a source of 100 octets, offset 98 with length 3 fails, since 101 > 100.
        if (pNode->ullValueOffset + pNode->nValueLength > pNode->nSourceSize ||
            !Put(pNode->pbySourceBuffer + pNode->ullValueOffset, pNode->nValueLength)) {
            TRACE_FAIL_A("Copy source value", -1, "value outside its source or the encoding");
            return -1;
        }
    } else if (pNode->fpSourceFile != nullptr && pNode->nValueLength != 0) {
        if (!PutFromFile(pNode->fpSourceFile, pNode->ullValueOffset, pNode->nValueLength)) {
            TRACE_FAIL_A("Copy file value", -1, "short read, short write or beyond the size");
            return -1;
        }
    }
    // Otherwise nothing follows the header: NULL, an empty string, or a header-only leaf.
    return VELM_OK;
}

// Writes the node's header, then its value or its children in order, stopping at the first
// failure. In stream mode the octets already written stay in the stream.
ErrorCode Encoder::EncodeNode(const NodeEx* pNode, bool bRoot)
{
    TraceHelper th(m_lpwszFunction);
    if (pNode == nullptr) {
        TRACE_FAIL_A("Check node", -1, "NULL == pNode");
        return -1;
    }
    struct DepthGuard {
        int* p;
        ~DepthGuard()
        {
            if (p != nullptr) --*p;
        }
    } guard{m_pnDepth};
    // The guard is in place before the increment, so the counter returns to its entry value on
    // success and failure alike. A non-zero start uses up part of the allowance.
    if (m_pnDepth != nullptr && ++*m_pnDepth > MAX_RECURSIVE_DEEP_LEVEL) {
        TRACE_FAIL_A("Check recursive deep level", VELM_E_RECURSION_TOO_DEEP,
                     "nCurrentDeepLevel > MAX_RECURSIVE_DEEP_LEVEL");
        return VELM_E_RECURSION_TOO_DEEP;
    }

    BYTE abyHeader[1 + asn1::MAX_LENGTH_OCTETS];
    abyHeader[0] = pNode->byTag;
    BYTE abyLength[asn1::MAX_LENGTH_OCTETS];
    // The header announces nValueLength, while the array below is sized by nEncodedContentLength.
    // A leaf announcing 1000 octets, with no value and no source, encodes as its tag and 82 03 E8,
    // 4 octets in all.
    const int nLengthOctets = asn1::EncodeLengthOctets(pNode->nValueLength, abyLength);
    std::memcpy(abyHeader + 1, abyLength, nLengthOctets);

    if (bRoot && m_fpOut == nullptr) {
        // The array is sized once, from the root's recorded totals. If they are too small, Put
        // runs out of room; if too large, EncodeASN1ToMemory finds the gap.
        const uint64_t ullSize = 1ull + nLengthOctets + pNode->nEncodedContentLength;
        if (ullSize > MAX_ASN1_DATA_MEMORY_SIZE) {
            TRACE_FAIL_A("Check ASN.1 data size", VELM_E_DATA_LENGTH_EXCEEDED,
                         "nSize > MAX_ASN1_DATA_MEMORY_SIZE");
            return VELM_E_DATA_LENGTH_EXCEEDED;
        }
        m_pArray.reset(new (std::nothrow) BYTE[ullSize]());
        if (!m_pArray) {
            TRACE_FAIL_A("New memory", -1, "NULL == pbyEncodedData");
            return -1;
        }
        m_nCapacity = static_cast<DWORD>(ullSize);
    }

    if (!Put(abyHeader, 1 + nLengthOctets)) {
        TRACE_FAIL_A("Write tag and length", -1, "write failed");
        return -1;
    }
    // A node with children ignores its own pValue and source range: its content is rebuilt from
    // the children.
    if (pNode->vetNodes.empty()) return EncodeLeafValue(pNode);
    for (const auto& pChild : pNode->vetNodes) {
        ErrorCode nResult = EncodeNode(pChild.get(), false);
        if (nResult != VELM_OK) return nResult;
    }
    return VELM_OK;
}

} // namespace

// Children share the parent's source without owning it, so a child's value can be fetched without
// going through the root.
static void CopySource(NodeEx* pChild, const NodeEx* pParent)
{
    pChild->fpSourceFile = pParent->fpSourceFile;
    pChild->pbySourceBuffer = pParent->pbySourceBuffer;
    pChild->nSourceSize = pParent->nSourceSize;
}

// The shared walk's template calls this hook, so the overload must exist for NodeEx even with
// nothing to do.
static void OnNodeParsed(const NodeEx*) {}

// Copies the value, so the caller's buffer may be released afterwards. The caller owns the new
// node until AddChild takes it over; *ppNode is written on success only.
ErrorCode CreateLeafNodeEx(NodeEx** ppNode, BYTE byTag, const BYTE* pbyValue, DWORD nValueLength)
{
    TraceHelper th(u"CreateLeafNodeEx");
    if (ppNode == nullptr || (pbyValue == nullptr && nValueLength != 0) ||
        nValueLength > asn1::MAX_SOURCE_SIZE) {
        TRACE_FAIL_A("Check parameter", -1, "NULL == pbyValue");
        return -1;
    }
    std::unique_ptr<NodeEx> pNode(new (std::nothrow) NodeEx);
    if (!pNode) {
        TRACE_FAIL_A("New memory", -1, "NULL == pNode");
        return -1;
    }
    pNode->byTag = byTag;
    if (nValueLength != 0) {
        pNode->pValue.reset(new (std::nothrow) BYTE[nValueLength]);
        if (!pNode->pValue) {
            TRACE_FAIL_A("New memory", -1, "NULL == pValue");
            return -1;
        }
        std::memcpy(pNode->pValue.get(), pbyValue, nValueLength);
    }
    pNode->nValueLength = nValueLength;
    pNode->nEncodedContentLength = nValueLength;
    // For 200 value octets this is 2 (81 C8), and the total becomes 1 + 2 + 200 = 203.
    pNode->nLengthOfLength = static_cast<DWORD>(LengthOctetCount(nValueLength));
    pNode->nTotalSize = asn1::TotalSize(pNode->nLengthOfLength, nValueLength, false);
    *ppNode = pNode.release();
    return VELM_OK;
}

// Takes ownership of pChild on success; on failure the child is still the caller's and the
// parent's lengths are unchanged. Totals are raised in pParent alone, not in its ancestors, so a
// subtree must be complete before it is attached.
ErrorCode AddChild(NodeEx* pParent, NodeEx* pChild)
{
    TraceHelper th(u"AddChild");
    // Tested before pParent, so an absent optional child counts as success.
    if (pChild == nullptr) return VELM_OK;
    if (pParent == nullptr) {
        TRACE_FAIL_A("Check parameter", -1, "NULL == pParent");
        return -1;
    }
    // Recomputed, not taken from nLengthOfLength, because the encoder writes minimal octets
    // whereas a parsed child may have had padded ones.
    const uint64_t ullHeader = 1ull + LengthOctetCount(pChild->nValueLength);
    // Adding a 5-octet leaf to an empty parent gives 0 + 2 + 5 = 7; a 200-octet leaf next gives 7
    // + 3 + 200 = 210.
    const uint64_t ullValueLength = pParent->nValueLength + ullHeader + pChild->nValueLength;
    // Kept apart from the announced length, because a header-only child adds its header here but
    // no content.
    const uint64_t ullContentLength =
        pParent->nEncodedContentLength + ullHeader + pChild->nEncodedContentLength;
    if (ullValueLength > asn1::MAX_SOURCE_SIZE || ullContentLength > asn1::MAX_SOURCE_SIZE) {
        TRACE_FAIL_A("Check value length", VELM_E_DATA_LENGTH_EXCEEDED,
                     "nValueLength > 0x7FFFFFFF");
        return VELM_E_DATA_LENGTH_EXCEEDED;
    }
    try {
        // Growing first means emplace_back needs no allocation, so ownership moves once nothing
        // else can fail.
        pParent->vetNodes.reserve(pParent->vetNodes.size() + 1);
    } catch (const std::bad_alloc&) {
        TRACE_FAIL_A("vetNodes.reserve", -1, "std::bad_alloc");
        return -1;
    }
    pParent->vetNodes.emplace_back(pChild);
    pChild->pParent = pParent;
    pParent->nValueLength = static_cast<DWORD>(ullValueLength);
    pParent->nEncodedContentLength = static_cast<DWORD>(ullContentLength);
    pParent->nLengthOfLength = static_cast<DWORD>(LengthOctetCount(pParent->nValueLength));
    pParent->nTotalSize = asn1::TotalSize(pParent->nLengthOfLength, pParent->nValueLength, false);
    return VELM_OK;
}

// Returns the octet count, or -1 when the array cannot be allocated. With a null ppbyLengthOctets
// it merely measures; otherwise the caller releases the array with delete[].
int EncodeASN1Length(BYTE** ppbyLengthOctets, ULONGLONG ullLength)
{
    TraceHelper th(u"EncodeASN1Length");
    BYTE abyOctets[asn1::MAX_LENGTH_OCTETS];
    const int nLengthOfLength = asn1::EncodeLengthOctets(ullLength, abyOctets);
    if (ppbyLengthOctets != nullptr) {
        BYTE* pbyOctets = new (std::nothrow) BYTE[nLengthOfLength];
        if (pbyOctets == nullptr) {
            TRACE_FAIL_A("New memory", -1, "NULL == pbyLengthOctets");
            return -1;
        }
        std::memcpy(pbyOctets, abyOctets, nLengthOfLength);
        *ppbyLengthOctets = pbyOctets;
    }
    return nLengthOfLength;
}

// Accepts any tag octet and an empty value, unlike the overload that takes the tag as a DWORD: tag
// 05 with no value gives 05 00.
ErrorCode ASN1Encode(BYTE** ppbyEncodedData, DWORD* pnEncodedDataSize, BYTE byTag,
                     const BYTE* pbyValue, DWORD nValueLength)
{
    TraceHelper th(u"ASN1Encode");
    if (ppbyEncodedData == nullptr || pnEncodedDataSize == nullptr ||
        (pbyValue == nullptr && nValueLength != 0)) {
        TRACE_FAIL_A("Check parameter", -1, "NULL == pbyValue");
        return -1;
    }
    BYTE abyLength[asn1::MAX_LENGTH_OCTETS];
    const int nLengthOfLength = asn1::EncodeLengthOctets(nValueLength, abyLength);
    const uint64_t ullSize = 1ull + nLengthOfLength + nValueLength;
    if (ullSize > UINT32_MAX) {
        TRACE_FAIL_A("Check encoded size", -1, "nEncodedDataSize > 0xFFFFFFFF");
        return -1;
    }
    BYTE* pbyEncodedData = new (std::nothrow) BYTE[ullSize];
    if (pbyEncodedData == nullptr) {
        TRACE_FAIL_A("New memory", -1, "NULL == pbyEncodedData");
        return -1;
    }
    pbyEncodedData[0] = byTag;
    std::memcpy(pbyEncodedData + 1, abyLength, nLengthOfLength);
    // pbyValue may be null when the length is 0, and memcpy must not be given a null pointer even
    // then.
    if (nValueLength != 0)
        std::memcpy(pbyEncodedData + 1 + nLengthOfLength, pbyValue, nValueLength);
    *ppbyEncodedData = pbyEncodedData;
    *pnEncodedDataSize = static_cast<DWORD>(ullSize);
    return VELM_OK;
}

// Needs *ppEncodedData to be null on entry, so no earlier array is overwritten. On failure both
// outputs stay untouched and the encoder frees its array; on success the caller owns it
// (delete[]).
ErrorCode EncodeASN1ToMemory(const NodeEx* pNode, BYTE** ppEncodedData, DWORD* pnEncodedDataSize,
                             int* pnCurrentDeepLevel)
{
    TraceHelper th(u"EncodeASN1ToMemory");
    if (pNode == nullptr || ppEncodedData == nullptr || pnEncodedDataSize == nullptr ||
        *ppEncodedData != nullptr) {
        TRACE_FAIL_A("Check parameter", -1, "NULL == pNode || NULL != *ppEncodedData");
        return -1;
    }
    Encoder encoder(nullptr, u"EncodeASN1ToMemory", pnCurrentDeepLevel);
    ErrorCode nResult = encoder.EncodeNode(pNode, true);
    if (nResult != VELM_OK) return nResult;
    // A tree whose recorded lengths promised more than it holds would leave a gap of zeros.
    if (encoder.Written() != encoder.Capacity()) {
        TRACE_FAIL_A("Check encoded size", -1, "nWritten != nEncodedDataSize");
        return -1;
    }
    *pnEncodedDataSize = encoder.Capacity();
    *ppEncodedData = encoder.TakeArray().release();
    return VELM_OK;
}

ErrorCode EncodeASN1ToFile(const NodeEx* pNode, FILE* fpOutFile, DWORD* pnEncodedDataSize,
                           int* pnCurrentDeepLevel)
{
    TraceHelper th(u"EncodeASN1ToFile");
    if (pNode == nullptr || fpOutFile == nullptr || pnEncodedDataSize == nullptr) {
        TRACE_FAIL_A("Check parameter", -1, "NULL == pNode");
        return -1;
    }
    Encoder encoder(fpOutFile, u"EncodeASN1ToFile", pnCurrentDeepLevel);
    // Written() is added to *pnEncodedDataSize, not assigned, so the caller must set a start
    // value. It is added after a failure too.
    ErrorCode nResult = encoder.EncodeNode(pNode, true);
    *pnEncodedDataSize += static_cast<DWORD>(encoder.Written());
    return nResult;
}

namespace {

// One of pbyBuffer and fpFile is given, matching the Source. When the contents fail to parse,
// *ppRoot already holds the partial tree, which the caller deletes; when the outer TLV fails, it
// is untouched.
ErrorCode DecodeFromSource(asn1::Source& source, const BYTE* pbyBuffer, FILE* fpFile,
                           NodeEx** ppRoot)
{
    std::unique_ptr<NodeEx> pRoot(new (std::nothrow) NodeEx);
    if (!pRoot) {
        TRACE_FAIL_A("New memory", -1, "NULL == pRoot");
        return -1;
    }
    pRoot->pbySourceBuffer = pbyBuffer;
    pRoot->fpSourceFile = fpFile;
    pRoot->nSourceSize = static_cast<DWORD>(source.Size());
    asn1::ParseStage stage;
    // Passing true makes an overlong root fail as the outer TLV: 30 05 02 01 01 claims an end at 2
    // + 5 = 7 in 5 octets, so no tree is handed back.
    ErrorCode nResult = asn1::ParseTree(source, kPolicy, true, std::move(pRoot), ppRoot, &stage);
    if (nResult != VELM_OK)
        TRACE_FAIL_A(stage == asn1::ParseStage::OuterTLV ? "ParseASN1TLVEx" : "ParseNodeEx",
                     nResult, "0 != nResult");
    return nResult;
}

} // namespace

// The tree refers to pbyData instead of copying it, so the buffer must outlive the tree and its
// duplicates.
ErrorCode DecodeASN1MemoryEx(const BYTE* pbyData, DWORD nDataSize, NodeEx** ppRoot)
{
    TraceHelper th(u"DecodeASN1MemoryEx");
    if (ppRoot == nullptr || pbyData == nullptr || nDataSize < 3 ||
        nDataSize > asn1::MAX_SOURCE_SIZE) {
        TRACE_FAIL_A("Check parameter", -1, "nDataSize < 3");
        return -1;
    }
    asn1::Source source(pbyData, nDataSize);
    return DecodeFromSource(source, pbyData, nullptr, ppRoot);
}

// Values stay in the file and are read on demand, so the stream must remain open, with its
// contents unchanged, while the tree is used.
ErrorCode DecodeASN1FileEx(FILE* fpFile, NodeEx** ppRoot)
{
    TraceHelper th(u"DecodeASN1FileEx");
    if (fpFile == nullptr || ppRoot == nullptr) {
        TRACE_FAIL_A("Check parameter", -1, "NULL == fpFile");
        return -1;
    }
    DWORD nFileSize = 0;
    ErrorCode nResult = GetFileSize_Ex(fpFile, &nFileSize);
    if (nResult != VELM_OK || nFileSize > asn1::MAX_SOURCE_SIZE) {
        TRACE_FAIL_A("GetFileSize_Ex", -1, "file size unknown or beyond 2 GiB");
        return -1;
    }
    asn1::Source source(fpFile, nFileSize);
    return DecodeFromSource(source, nullptr, fpFile, ppRoot);
}

namespace {

// Copies one node and, with bDeep, its subtree by recursion. The copy is held locally until it is
// complete, so a failure midway frees what was built and leaves *ppCopy alone.
ErrorCode DuplicateTree(const NodeEx* pExisting, bool bDeep, std::unique_ptr<NodeEx>* ppCopy)
{
    std::unique_ptr<NodeEx> pCopy(new (std::nothrow) NodeEx);
    if (!pCopy) {
        TRACE_FAIL_A("New memory", -1, "NULL == pNewNode");
        return -1;
    }
    // Source pointers are shared, so both trees depend on the same buffer or stream.
    pCopy->fpSourceFile = pExisting->fpSourceFile;
    pCopy->pbySourceBuffer = pExisting->pbySourceBuffer;
    pCopy->ullValueOffset = pExisting->ullValueOffset;
    pCopy->byTag = pExisting->byTag;
    pCopy->nLengthOfLength = pExisting->nLengthOfLength;
    pCopy->nValueLength = pExisting->nValueLength;
    pCopy->nEncodedContentLength = pExisting->nEncodedContentLength;
    pCopy->nTotalSize = pExisting->nTotalSize;
    pCopy->nSourceSize = pExisting->nSourceSize;
    pCopy->wInfiniteLength = pExisting->wInfiniteLength;
    pCopy->wReserved = pExisting->wReserved;
    // Each tree owns its own value octets, so either can be destroyed first.
    if (pExisting->pValue) {
        const DWORD nLength = pExisting->nEncodedContentLength;
        pCopy->pValue.reset(new (std::nothrow) BYTE[nLength ? nLength : 1]);
        if (!pCopy->pValue) {
            TRACE_FAIL_A("New memory", -1, "NULL == pValue");
            return -1;
        }
        std::memcpy(pCopy->pValue.get(), pExisting->pValue.get(), nLength);
    }
    if (bDeep) {
        try {
            // Reserved up front so that push_back below has no allocation left to fail.
            pCopy->vetNodes.reserve(pExisting->vetNodes.size());
        } catch (const std::bad_alloc&) {
            TRACE_FAIL_A("vetNodes.reserve", -1, "std::bad_alloc");
            return -1;
        }
        for (const auto& pChild : pExisting->vetNodes) {
            if (!pChild) continue;
            std::unique_ptr<NodeEx> pChildCopy;
            ErrorCode nResult = DuplicateTree(pChild.get(), true, &pChildCopy);
            if (nResult != VELM_OK) return nResult;
            pChildCopy->pParent = pCopy.get();
            pCopy->vetNodes.push_back(std::move(pChildCopy));
        }
    }
    *ppCopy = std::move(pCopy);
    return VELM_OK;
}

} // namespace

// With nDeep 0 the copy has no children but keeps the recorded lengths, which still describe the
// original's contents. The caller owns the copy.
ErrorCode DuplicateNodeEx(const NodeEx* pExistingNode, NodeEx** ppNewNode, int nDeep)
{
    TraceHelper th(u"DuplicateNodeEx");
    if (pExistingNode == nullptr || ppNewNode == nullptr) {
        TRACE_FAIL_A("Check parameter", -1, "NULL == pExistingNode");
        return -1;
    }
    std::unique_ptr<NodeEx> pCopy;
    ErrorCode nResult = DuplicateTree(pExistingNode, nDeep != 0, &pCopy);
    if (nResult != VELM_OK) return nResult;
    *ppNewNode = pCopy.release();
    return VELM_OK;
}

// ullOffset counts from the start of the source, not of the node's value; pass the node's
// ullValueOffset to read the value itself. For a file this moves the stream's position.
ErrorCode ReadNodeSourceEx(const NodeEx* pNode, ULONGLONG ullOffset, DWORD nLength, BYTE* pbyOut)
{
    TraceHelper th(u"ReadNodeSourceEx");
    if (pNode == nullptr || (pbyOut == nullptr && nLength != 0)) {
        TRACE_FAIL_A("Check parameter", -1, "NULL == pNode");
        return -1;
    }
    // Subtracting keeps a huge offset from wrapping: in a source of 100, offset 98 leaves 2, so 3
    // octets are refused.
    if (ullOffset > pNode->nSourceSize || nLength > pNode->nSourceSize - ullOffset) {
        TRACE_FAIL_A("Check range", -1, "range beyond the source");
        return -1;
    }
    if (nLength == 0) return VELM_OK;
    if (pNode->pbySourceBuffer != nullptr) {
        std::memcpy(pbyOut, pNode->pbySourceBuffer + ullOffset, nLength);
        return VELM_OK;
    }
    if (pNode->fpSourceFile == nullptr ||
        !asn1::ReadFileRange(pNode->fpSourceFile, ullOffset, pbyOut, nLength)) {
        TRACE_FAIL_A("fseek/fread", -1, "no source, or a short read");
        return -1;
    }
    return VELM_OK;
}
