// The bracketed text of the toolkit's definitions: blocks are a name and "[" on one line and
// "]" on a line of its own, every other line is "key: value", "key = value" or a bare value.
// The parser builds the tree in place: names and values stay in the text, which it terminates
// and unescapes; nodes and child arrays come from the parser's allocator.
#pragma once

#include "pdf/base/BaseUtil.h"
#include "pdf/base/Vec.h"

#include <cstddef>

enum class TextNodeType { StructBlock = 0, ArrayBlock = 1, Value = 2 };

struct TextTreeNode {
    TextNodeType type;
    Vec<TextTreeNode*>* children; // null for values
    char* lineStart;
    char* valStart;
    char* valEnd;
    char* keyStart;
    char* keyEnd;

    // A key of the name's length, equal to it ignoring ASCII case.
    bool HasKey(const char* name) const;
};

enum class TxtTokenType { End = 0, OpenBlock = 1, OpenNamedBlock = 2, CloseBlock = 3, Line = 5 };

struct TxtToken {
    TxtTokenType type;
    char* lineStart;
    char* valStart;
    char* valEnd;
    char* keyStart;
    char* keyEnd;
};

// A range of the text with a cursor.
struct TxtSlice {
    char* begin = nullptr;
    char* end = nullptr;
    char* curr = nullptr;

    char CurrentChar() const { return curr < end ? *curr : 0; }
    bool Finished() const { return curr >= end; }
    size_t Skip(size_t n);
};

// Child arrays grow while the tree is built, and a pool cannot reallocate: this keeps each
// array's size in front of it so growth copies into a new piece from the same allocator.
class SizedAllocator : public Allocator {
public:
    explicit SizedAllocator(Allocator* base) : base_(base) {}
    void* Alloc(size_t cb) override;
    void* Realloc(void* pMem, size_t cb) override;
    void Free(void* pMem) override;

private:
    Allocator* base_;
};

class TxtParser {
public:
    // Without an allocator the parser uses a pool of its own, and the tree goes with the parser.
    explicit TxtParser(Allocator* allocator = nullptr, char escapeChar = '$');
    TxtParser(const TxtParser&) = delete;
    TxtParser& operator=(const TxtParser&) = delete;
    ~TxtParser();

    // The node and its child array come from the allocator; the array grows through it too.
    static TextTreeNode* MakeNode(Allocator* allocator, TextNodeType type);

    // Takes the text as UTF-8 (the caller's buffer, modified in place, when it already is) and
    // starts the tree with its root.
    void SetText(char* text, size_t length);
    void BuildTree();
    void ReadToken();
    bool MatchBlockStart();
    bool MatchKey();

    char CurrentChar() const { return slice.CurrentChar(); }
    size_t Skip(size_t n) { return slice.Skip(n); }

    TextTreeNode* Root() const { return nodes.Size() > 0 ? nodes[0] : nullptr; }

    Allocator* allocator;
    TxtSlice slice;
    TxtToken token{};
    char escapeChar;
    bool failed = false; // the brackets do not balance
    Vec<TextTreeNode*> nodes;
    char* ownedText = nullptr;

private:
    void ParseValue();

    PoolAllocator ownPool_;
};

namespace mui {
// A struct block whose key equals the name ignoring ASCII case.
bool IsNameEqual(const TextTreeNode* node, const char* name);
} // namespace mui
