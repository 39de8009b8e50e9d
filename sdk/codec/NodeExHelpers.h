// Building and reading NodeEx trees for the signed-data and envelope modules: leaves made
// here, the caller's nodes joined into a new tree only when the whole construction succeeds,
// and values read back from a parsed tree's source in bounded pieces.
#pragma once

#include "platform/core/WinTypes.h"
#include "sdk/codec/ASN1EngineEx.h"
#include "sdk/codec/ErrorCode.h"

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <memory>

using NodeExPtr = std::unique_ptr<NodeEx>;

// A leaf holding a copy of the value; null when memory runs out.
NodeExPtr MakeLeaf(BYTE byTag, const BYTE* pbyValue, DWORD nValueLength);
// A constructed node without children yet.
NodeExPtr MakeConstructed(BYTE byTag);
// A constructed node holding the given nodes, in order, which it then owns; null when one of
// them is missing or cannot be joined (the nodes are freed then too).
NodeExPtr MakeConstructedOf(BYTE byTag, std::initializer_list<NodeExPtr*> children);
// A leaf whose value is the whole of an open file (read when the tree is written); null when
// the file cannot be measured or memory runs out.
NodeExPtr MakeFileLeaf(BYTE byTag, FILE* fpSourceFile);
// A leaf that declares a value length but holds nothing: the writers emit its tag and length
// only, and the value is appended to the output afterwards.
NodeExPtr MakeHeaderOnlyLeaf(BYTE byTag, DWORD nValueLength);
// The minimal DER INTEGER of a 32-octet unsigned big-endian value: redundant leading zero
// octets dropped, one 00 put in front when the first remaining octet has its top bit set.
NodeExPtr MakeUnsigned32Integer(const BYTE* pbyValue);
// The INTEGER of a 32-octet unsigned big-endian value with every octet kept, leading zeros
// included; one 00 put in front when the first octet has its top bit set (32 or 33 octets).
NodeExPtr MakeFixed32Integer(const BYTE* pbyValue);

// The DER of a built tree in a new array (delete[]); the writer's codes on failure.
ErrorCode EncodeTreeToArray(const NodeEx* pRoot, BYTE** ppbyEncoded, int* pnEncodedSize);

// Joins a node made here under pParent; on success the parent owns it.
ErrorCode AdoptChild(NodeEx* pParent, NodeExPtr& pChild);

// The caller's nodes that a constructor joins into the tree it builds. Unless Commit() is
// called, each is taken out of its parent again before the new tree is destroyed, so that a
// failed constructor leaves the caller's nodes with the caller. Declare it after the owners of
// the new nodes, so that it runs first.
class CBorrowedNodes {
public:
    CBorrowedNodes() = default;
    ~CBorrowedNodes();
    CBorrowedNodes(const CBorrowedNodes&) = delete;
    CBorrowedNodes& operator=(const CBorrowedNodes&) = delete;
    ErrorCode Join(NodeEx* pParent, NodeEx* pChild);
    // A caller's node that an inner constructor has already joined somewhere into the tree.
    ErrorCode Track(NodeEx* pChild);
    void Commit() { m_nCount = 0; }

private:
    static constexpr int MAX_BORROWED = 2;
    NodeEx* m_apNodes[MAX_BORROWED] = {};
    int m_nCount = 0;
};

// Takes a node out of its parent (which no longer owns it) without freeing it; the parent's
// recorded lengths are left as they were, so only a tree about to be destroyed may lose a node.
void DetachNode(NodeEx* pNode);

// The node's value read from its source into a new array (one zero octet follows, not
// counted); null when it cannot be read or is larger than cbLimit.
std::unique_ptr<BYTE[]> ReadNodeValue(const NodeEx* pNode, DWORD cbLimit = 0x7FFFFFFF);
// The values of the node's children joined in order, or the node's own value when it has no
// children (a BER string in pieces, or a plain one), into a new array (one zero octet follows,
// not counted) with its length; null as above.
std::unique_ptr<BYTE[]> ReadJoinedValue(const NodeEx* pNode, DWORD* pnLength,
                                        DWORD cbLimit = 0x7FFFFFFF);
// The node's whole TLV read from its source; null as above.
std::unique_ptr<BYTE[]> ReadNodeTLV(const NodeEx* pNode, DWORD cbLimit = 0x7FFFFFFF);
// Whether two parsed nodes have the same tag and value octets; values are compared in pieces,
// so a hostile size costs no memory.
bool SameTagAndValue(const NodeEx* pFirst, const NodeEx* pSecond);
// Whether the node's value begins with the given octets.
bool ValueBeginsWith(const NodeEx* pNode, const BYTE* pbyPrefix, DWORD cbPrefix);
// The dotted text of the OBJECT IDENTIFIER that pNode holds, in a new zero-terminated array;
// -1 when it is no object identifier.
ErrorCode ReadObjectIdentifierText(const NodeEx* pNode, char** ppszText, int* pnTextLength);

// The last min(cbValue, 32) octets of a value right-aligned into 32 zeroed octets: a 33-octet
// INTEGER loses its sign octet, a shorter value gets leading zeros.
void RightAlign32(const BYTE* pbyValue, DWORD cbValue, BYTE* pbyOut32);
