// The agent-side DER engine: a reader of DER (and limited BER) into Node trees, used to classify
// PKCS#7 data, and ASN1Encode, which wraps one value into one TLV for the CryptoAPI signing code.
// Not to be mixed with the NodeEx trees of ASN1EngineEx.
#pragma once

#include "platform/core/WinTypes.h"
#include "sdk/codec/ErrorCode.h"

#include <cstdio>
#include <memory>
#include <vector>

// One TLV of a parsed tree. Nodes point into the caller's buffer, which must outlive the tree;
// a node owns only its children.
struct Node {
    FILE* fpSourceFile = nullptr; // always null: trees are parsed from memory
    const BYTE* pbySourceBuffer = nullptr;
    BYTE byTag = 0;               // the identifier octet itself
    DWORD nLengthOfLength = 0;    // 1 for the short form and 0x80, 1 + n for the long form
    DWORD nValueLength = 0;       // 0xFFFFFFFF while indefinite
    ULONGLONG ullValueOffset = 0; // of the first value octet within the source
    int nTotalSize = 0;           // 1 + nLengthOfLength + nValueLength; -1 while indefinite
    WORD wInfiniteLength = 0;     // 1 while the length is indefinite
    DWORD nFileSize = 0;          // size of a file source
    DWORD nBufferSize = 0;        // size of a memory source
    Node* pParent = nullptr;      // not owned; null for the root
    std::vector<std::unique_ptr<Node>> vetNodes;

    Node() = default;
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;
};

// The reader's failure for an outer TLV that cannot be read: the own code "ASN1 decode failed."
// in its Win32 form.
inline constexpr ErrorCode ASN1_E_OUTER_TLV = static_cast<ErrorCode>(0x20001041);

// Parses the TLV at offset 0 of the buffer and everything inside it (255 nesting levels at most).
// Returns 0, ASN1_E_OUTER_TLV when the outer TLV cannot be read (*ppRoot untouched), or -1 when
// its contents do not parse; the root is stored before its contents are parsed, so after -1 the
// caller holds the partial tree and deletes it. Octets after the outer TLV are ignored.
ErrorCode DecodeASN1Memory(Node** ppRoot, const BYTE* pbyData, DWORD nDataSize);

// A new array (delete[]) holding the tag octet, the length octets and the value. Only the low
// octet of dwTag counts and it must be one of 02, 04, 06, 0C, 13, 16, 1E, 30, 31, 80, A0; an
// unsupported tag or an empty value gives E_FAIL, a failed allocation E_OUTOFMEMORY.
ErrorCode ASN1Encode(DWORD dwTag, const BYTE* pbyValue, DWORD nValueLength, BYTE** ppbyEncoded,
                     DWORD* pnEncodedLength);

// The length octets of a non-zero length in a new array (delete[]); 0 gives E_FAIL.
ErrorCode CalculateASNValueLength(DWORD nLength, BYTE** ppbyLengthOctets, DWORD* pnCount);

// Traces the node's tag, value length and value offset.
void PrintNode(const Node* pNode);
