// Checks the ASN.1 fuzz targets share: the invariants of a parsed tree and tree comparison.
#pragma once

#include "platform/core/WinTypes.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace fuzzasn1 {

[[noreturn]] inline void Fail(const char* what)
{
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

inline void Check(bool condition, const char* what)
{
    if (!condition) Fail(what);
}

// A successfully parsed tree: every value inside its parent's value and its source, children
// back to back from the parent's first value octet, an end-of-contents pair (zero octets) the
// only thing that may follow them. Returns the depth.
template <class TNode> int CheckTree(const TNode* p, const BYTE* data, size_t size)
{
    Check(p->wInfiniteLength == 0, "indefinite length left unresolved");
    Check(p->ullValueOffset + p->nValueLength <= size, "value beyond the source");
    Check(p->nTotalSize == static_cast<int>(1 + p->nLengthOfLength + p->nValueLength),
          "total size");
    Check(p->ullValueOffset >= 1 + p->nLengthOfLength, "header before the source");
    Check(data[p->ullValueOffset - 1 - p->nLengthOfLength] == p->byTag, "tag octet");
    int depth = 0;
    unsigned long long pos = p->ullValueOffset;
    for (const auto& child : p->vetNodes) {
        Check(child->pParent == p, "parent link");
        Check(child->ullValueOffset - 1 - child->nLengthOfLength == pos, "children back to back");
        int d = CheckTree(child.get(), data, size);
        if (d > depth) depth = d;
        pos += child->nTotalSize;
    }
    if (!p->vetNodes.empty()) {
        unsigned long long end = p->ullValueOffset + p->nValueLength;
        Check(pos == end || (pos + 2 == end && data[pos] == 0 && data[pos + 1] == 0),
              "children fill their parent");
    }
    return depth + 1;
}

// Same tags, offsets, lengths and children.
template <class TA, class TB> bool SameTree(const TA* a, const TB* b)
{
    if (a->byTag != b->byTag || a->ullValueOffset != b->ullValueOffset ||
        a->nValueLength != b->nValueLength || a->nTotalSize != b->nTotalSize ||
        a->vetNodes.size() != b->vetNodes.size())
        return false;
    for (size_t i = 0; i < a->vetNodes.size(); ++i)
        if (!SameTree(a->vetNodes[i].get(), b->vetNodes[i].get())) return false;
    return true;
}

} // namespace fuzzasn1
