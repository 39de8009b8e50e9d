// DecodeASN1Memory on arbitrary octets: no crash, a consistent tree, and the same tree as the
// other engine's reader wherever both limits allow.
#include "fuzz/codec/FuzzAsn1Support.h"
#include "sdk/codec/ASN1Engine.h"
#include "sdk/codec/ASN1EngineEx.h"

#include <cstddef>
#include <cstdint>
#include <memory>

using namespace fuzzasn1;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Node* pNode = nullptr;
    const ErrorCode code = DecodeASN1Memory(&pNode, data, static_cast<DWORD>(size));
    std::unique_ptr<Node> root(pNode);
    Check(code == VELM_OK || code == -1 || code == ASN1_E_OUTER_TLV, "result code");
    Check((code == ASN1_E_OUTER_TLV) == (root == nullptr), "root handed back");

    NodeEx* pNodeEx = nullptr;
    const ErrorCode codeEx = DecodeASN1MemoryEx(data, static_cast<DWORD>(size), &pNodeEx);
    std::unique_ptr<NodeEx> rootEx(pNodeEx);

    if (code == VELM_OK) {
        const int depth = CheckTree(root.get(), data, size);
        Check(depth <= 255, "nesting limit");
        if (depth <= 127) Check(codeEx == VELM_OK, "the other engine refused a tree");
    }
    if (codeEx == VELM_OK) {
        Check(code == VELM_OK, "the other engine accepted a tree");
        Check(SameTree(root.get(), rootEx.get()), "the engines disagree");
    }
    return 0;
}
