// The bracketed text-tree parser on arbitrary bytes, and records read from its tree with a
// table of every field type.
#include "fuzz/pdf/base/FuzzCheck.h"
#include "tests/pdf/base/EveryFieldType.h"

using namespace fuzzbase;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > kMaxInput) return 0;
    std::vector<char> buf = Copy(data, size, true);
    PoolAllocator pool;
    TxtParser parser(&pool);
    parser.SetText(buf.data(), size);
    parser.BuildTree();
    TextTreeNode* root = parser.Root();
    Check(root != nullptr, "a root");
    FreeStruct(DeserializeStruct(root, &kAllDesc), &kAllDesc);
    for (size_t i = 0; i < root->children->Size(); ++i)
        FreeStruct(DeserializeStruct(root->children->At(i), &kAllDesc), &kAllDesc);
    return 0;
}
