// The DER engine of the OpenSSL-side signature and envelope code. Trees of NodeEx are built
// bottom-up from leaves that own their value and written to one memory buffer or streamed to a
// file; DER (and limited BER) in memory or in a file is parsed into trees whose nodes only point
// into the source, a file being read by seeking so that it is never loaded whole.
//
// Every function returns 0, -1 for a malformed encoding, a bad argument or a failed allocation,
// or VELM_E_DATA_LENGTH_EXCEEDED / VELM_E_RECURSION_TOO_DEEP for the writer's limits.
#pragma once

#include "platform/core/WinTypes.h"
#include "sdk/codec/ErrorCode.h"

#include <cstdio>
#include <memory>
#include <vector>

// Writer nesting: the root is level 1.
inline constexpr int MAX_RECURSIVE_DEEP_LEVEL = 128;
// The largest encoding the memory writer produces.
inline constexpr DWORD MAX_ASN1_DATA_MEMORY_SIZE = 0x3200000;
// File-sourced values are copied through one buffer of at most this size.
inline constexpr DWORD ASN1_FILE_COPY_BLOCK_SIZE = 0x300000;

// One TLV. A parsed node points into its tree's source (the caller's buffer, or the caller's open
// file) and owns nothing of it; a built leaf owns its value in pValue.
//
// Built trees: a leaf has nValueLength == nEncodedContentLength == the length of pValue (or, for a
// value taken from a file, both the file's size, with fpSourceFile set and ullValueOffset 0);
// constructed nodes start at 0 and grow only through AddChild, so a child is complete before it
// is added. A header-only leaf (nValueLength set, nEncodedContentLength 0, no pValue and no
// source) makes the writers emit its tag and length only: its value is appended later.
struct NodeEx {
    FILE* fpSourceFile = nullptr;
    const BYTE* pbySourceBuffer = nullptr;
    ULONGLONG ullValueOffset = 0;    // of the first value octet within the source
    BYTE byTag = 0;                  // the identifier octet itself
    DWORD nLengthOfLength = 0;       // 1 for the short form and 0x80, 1 + n for the long form
    DWORD nValueLength = 0;          // 0xFFFFFFFF while indefinite
    DWORD nEncodedContentLength = 0; // content octets the writer emits; 0 in parsed nodes
    std::unique_ptr<BYTE[]> pValue;  // value of a built leaf
    int nTotalSize = 0;              // 1 + nLengthOfLength + nValueLength; -1 while indefinite
    DWORD nSourceSize = 0;           // octets in the source
    WORD wInfiniteLength = 0;        // 1 while the length is indefinite
    WORD wReserved = 0;
    NodeEx* pParent = nullptr; // not owned; null for a root
    std::vector<std::unique_ptr<NodeEx>> vetNodes;

    NodeEx() = default;
    NodeEx(const NodeEx&) = delete;
    NodeEx& operator=(const NodeEx&) = delete;
};

// A new leaf (delete) holding a copy of the value; an empty value makes a leaf without pValue.
[[nodiscard]] ErrorCode CreateLeafNodeEx(NodeEx** ppNode, BYTE byTag, const BYTE* pbyValue,
                                         DWORD nValueLength);

// Appends pChild, which pParent then owns, and grows pParent's value length by the child's whole
// TLV and its encoded content length by what the writer will emit for the child. A null child
// is ignored. On failure (no parent, VELM_E_DATA_LENGTH_EXCEEDED when the parent would reach
// 2 GiB, -1 for memory) the child stays the caller's.
[[nodiscard]] ErrorCode AddChild(NodeEx* pParent, NodeEx* pChild);

// The number of length octets of a definite length; with ppbyLengthOctets also a new array
// (delete[]) of exactly those octets. -1 when the allocation fails.
int EncodeASN1Length(BYTE** ppbyLengthOctets, ULONGLONG ullLength);

// One complete TLV in a new array (delete[]); empty values are allowed.
ErrorCode ASN1Encode(BYTE** ppbyEncodedData, DWORD* pnEncodedDataSize, BYTE byTag,
                     const BYTE* pbyValue, DWORD nValueLength);

// The DER of the tree in a new array (delete[]). *ppEncodedData must be null; on success
// *pnEncodedDataSize is its length. pnCurrentDeepLevel (null switches the check off) counts the
// nesting from its current value and is back at that value on return. The tree's recorded
// lengths are checked against what is written: a tree that disagrees with itself fails with -1,
// and nothing is handed out on failure.
ErrorCode EncodeASN1ToMemory(const NodeEx* pNode, BYTE** ppEncodedData, DWORD* pnEncodedDataSize,
                             int* pnCurrentDeepLevel);

// The same encoding written at the stream's position, without a size limit; *pnEncodedDataSize
// grows by every octet written. File-sourced values are copied in blocks of
// ASN1_FILE_COPY_BLOCK_SIZE. After a failure the stream holds a partial encoding.
ErrorCode EncodeASN1ToFile(const NodeEx* pNode, FILE* fpOutFile, DWORD* pnEncodedDataSize,
                           int* pnCurrentDeepLevel);

// Parse the TLV at offset 0 of a buffer (at least 3 octets) or of an open file, and everything
// inside it, 127 nesting levels at most. The root is stored before its contents are parsed:
// when they fail, the partial tree is in *ppRoot for the caller to delete; when the outer TLV
// fails, *ppRoot is untouched. Octets after the outer TLV are ignored. The tree refers to the
// buffer or file, which must stay unchanged (and open) while it is used; the file parse moves
// the stream's position.
ErrorCode DecodeASN1MemoryEx(const BYTE* pbyData, DWORD nDataSize, NodeEx** ppRoot);
ErrorCode DecodeASN1FileEx(FILE* fpFile, NodeEx** ppRoot);

// A copy of the node (with nDeep non-zero, of its subtree) that outlives the tree it came from;
// it still refers to the same source, and has its own copy of any pValue.
ErrorCode DuplicateNodeEx(const NodeEx* pExistingNode, NodeEx** ppNewNode, int nDeep);

// Copies nLength octets at ullOffset of the node's source (buffer or file) into pbyOut; -1 when
// they are not all inside the source or cannot be read.
ErrorCode ReadNodeSourceEx(const NodeEx* pNode, ULONGLONG ullOffset, DWORD nLength, BYTE* pbyOut);
