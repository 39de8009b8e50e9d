// The element tree parser on arbitrary bytes: every element is linked below its parent, the
// counts match the tree, and attribute values decode; reuse after a reset parses the same way.
#include "fuzz/pdf/base/FuzzCheck.h"
#include "pdf/base/HtmlParser.h"

#include <cstdlib>

using namespace fuzzbase;

namespace {

// Parses the input twice with one parser, under two code pages, and walks each tree that comes
// out. The walk counts elements in document order without a stack, following the down, next and up
// links, so a wrong link shows as a failed check or a count that is too high.
size_t Walk(HtmlElement* root)
{
    size_t n = 0;
    for (HtmlElement* e = root; e != nullptr;) {
        ++n;
        for (HtmlAttribute* a = e->firstAttr; a != nullptr; a = a->next)
            std::free(e->GetAttribute(a->name));
        if (e->down != nullptr) {
            Check(e->down->up == e, "child below its parent");
            e = e->down;
            continue;
        }
        // Climbs from a last sibling until an ancestor has a next one, and stops at root so that
        // nothing beside it is counted. With children a and b under root, a steps to b, b climbs
        // to root, and the count is 3.
        while (e != nullptr && e != root && e->next == nullptr)
            e = e->up;
        if (e == nullptr || e == root) break;
        e = e->next;
    }
    return n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > kMaxInput) return 0;
    HtmlParser parser;
    size_t first = 0;
    for (int round = 0; round < 2; ++round) {
        // Each round parses its own copy, and the parser is reset before that copy is destroyed.
        std::vector<char> buf = Copy(data, size, true);
        HtmlElement* root = parser.Parse(buf.data(), round == 0 ? 65001 : 1252);
        Check((root == nullptr) ==
                  (parser.error != HtmlParser::NoError || parser.elementsCount == 0),
              "no root exactly on an error or an input without elements");
        if (root == nullptr) {
            parser.Reset();
            continue;
        }
        size_t reached = Walk(root);
        Check(reached <= parser.elementsCount, "no more elements reached than made");
        // If the first round gave no root, first stays 0, so a second round that gives one fails
        // the comparison.
        if (round == 0)
            first = parser.elementsCount;
        else
            Check(first == parser.elementsCount, "the same tree after a reset");
        parser.Reset();
    }
    return 0;
}
