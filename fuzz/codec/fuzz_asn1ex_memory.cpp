// DecodeASN1MemoryEx on arbitrary octets: no crash, a consistent tree, the same tree from a
// file, and a rebuilt copy of the tree that the writers encode and the reader reads back alike.
#include "fuzz/codec/FuzzAsn1Support.h"
#include "sdk/codec/ASN1EngineEx.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

using namespace fuzzasn1;

namespace {

using NodePtr = std::unique_ptr<NodeEx>;

NodePtr Rebuild(const NodeEx* p)
{
    NodeEx* pBuilt = nullptr;
    if (p->vetNodes.empty()) {
        std::vector<BYTE> value(p->nValueLength);
        Check(ReadNodeSourceEx(p, p->ullValueOffset, p->nValueLength, value.data()) == VELM_OK,
              "value readable");
        Check(CreateLeafNodeEx(&pBuilt, p->byTag, value.data(), p->nValueLength) == VELM_OK,
              "leaf built");
        return NodePtr(pBuilt);
    }
    NodePtr built(new NodeEx);
    built->byTag = p->byTag;
    for (const auto& child : p->vetNodes)
        Check(AddChild(built.get(), Rebuild(child.get()).release()) == VELM_OK, "child added");
    return built;
}

// Same tags and children, and the same leaf values.
bool SameContent(const NodeEx* a, const NodeEx* b)
{
    if (a->byTag != b->byTag || a->vetNodes.size() != b->vetNodes.size()) return false;
    if (a->vetNodes.empty()) {
        if (a->nValueLength != b->nValueLength) return false;
        std::vector<BYTE> va(a->nValueLength), vb(b->nValueLength);
        ReadNodeSourceEx(a, a->ullValueOffset, a->nValueLength, va.data());
        ReadNodeSourceEx(b, b->ullValueOffset, b->nValueLength, vb.data());
        return va == vb;
    }
    for (size_t i = 0; i < a->vetNodes.size(); ++i)
        if (!SameContent(a->vetNodes[i].get(), b->vetNodes[i].get())) return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    NodeEx* pNode = nullptr;
    const ErrorCode code = DecodeASN1MemoryEx(data, static_cast<DWORD>(size), &pNode);
    NodePtr root(pNode);
    Check(code == VELM_OK || code == -1, "result code");

    // The file reader sees the same octets through a stream.
    std::vector<uint8_t> copy(data, data + size);
    FILE* fp = size != 0 ? fmemopen(copy.data(), size, "rb") : nullptr;
    if (fp != nullptr) {
        NodeEx* pFileNode = nullptr;
        const ErrorCode fileCode = DecodeASN1FileEx(fp, &pFileNode);
        NodePtr fileRoot(pFileNode);
        if (size >= 3) {
            Check(fileCode == code, "memory and file readers disagree");
            Check((root == nullptr) == (fileRoot == nullptr), "root handed back");
            if (code == VELM_OK) Check(SameTree(root.get(), fileRoot.get()), "trees differ");
        }
        std::fclose(fp);
    }
    if (code != VELM_OK) return 0;

    Check(CheckTree(root.get(), data, size) <= 127, "nesting limit");
    NodePtr built = Rebuild(root.get());
    BYTE* pEncoded = nullptr;
    DWORD nEncoded = 0;
    int depth = 0;
    Check(EncodeASN1ToMemory(built.get(), &pEncoded, &nEncoded, &depth) == VELM_OK, "encoded");
    std::unique_ptr<BYTE[]> encoded(pEncoded);
    Check(depth == 0, "depth counter restored");
    // The reader takes no input under three octets, such as the two of an empty SEQUENCE.
    if (nEncoded < 3) {
        Check(nEncoded == 2 && root->nValueLength == 0, "only an empty node is that short");
        return 0;
    }
    NodeEx* pReread = nullptr;
    Check(DecodeASN1MemoryEx(pEncoded, nEncoded, &pReread) == VELM_OK, "encoding reads back");
    NodePtr reread(pReread);
    Check(SameContent(root.get(), reread.get()), "round trip changed the tree");
    return 0;
}
