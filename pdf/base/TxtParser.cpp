/*
 * Parses a line-based text of keys, values and bracketed blocks into a tree, working inside the
 * text buffer instead of copying strings out. SetText must come first: it brings the text to
 * UTF-8, sets the slice that marks the reading position and puts a root node on the nodes stack.
 * BuildTree then pulls one token at a time from ReadToken, hangs a node under the innermost open
 * block and pushes or pops blocks as brackets open and close. Nodes hold pointers into the buffer,
 * which is modified during parsing, so it must be writable and must outlive any use of the keys
 * and values. Unbalanced brackets set failed, and the nodes built up to then stay in the tree.
 */
#include "pdf/base/TxtParser.h"

#include "pdf/base/StrUtil.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// UTF-8 byte order mark. SetText drops it, as it would otherwise become part of the first key.
constexpr unsigned char kBom[] = {0xEF, 0xBB, 0xBF};

// The line feed is left out on purpose, because it ends keys and values. If it counted as white
// space, the line a: followed by the line b: 1 would give key a the value b: 1.
bool IsLineWs(char c)
{
    return c == ' ' || c == '\t' || c == '\r';
}

void SkipLineWs(TxtSlice& s)
{
    // Finished is tested first, so the byte at end is not read; the text need not have a
    // terminator there.
    while (!s.Finished() && IsLineWs(*s.curr))
        ++s.curr;
}

// Moves to the next white space or line feed (or the end).
void SkipToWsOrNewline(TxtSlice& s)
{
    while (!s.Finished() && !IsLineWs(*s.curr) && *s.curr != '\n')
        ++s.curr;
}

// Compares a piece given by start and length with a terminated name, ignoring case. The piece
// needs no terminator, which matters because MatchKey leaves its keys unterminated.
bool EqualsNI(const char* s, size_t len, const char* name)
{
    if (s == nullptr || name == nullptr) return false;
    size_t nameLen = std::strlen(name);
    // Lengths must agree exactly, so a key Page matches page but not PageSize. This also keeps the
    // loop within both strings.
    if (len != nameLen) return false;
    for (size_t i = 0; i < len; ++i)
        if (str::ToLower(s[i]) != str::ToLower(name[i])) return false;
    return true;
}

} // namespace

// Clamps the step to what is left and returns the distance really moved: with 2 characters left,
// Skip(5) moves 2 and returns 2. ReadToken relies on this when a comment is the last line and has
// no line feed to step over.
size_t TxtSlice::Skip(size_t n)
{
    size_t left = Finished() ? 0 : static_cast<size_t>(end - curr);
    if (n > left) n = left;
    curr += n;
    return n;
}

bool TextTreeNode::HasKey(const char* name) const
{
    // Array blocks and lines without a key keep the null pointers that MakeNode's zero fill or the
    // fresh token gave them, and match no name.
    if (keyStart == nullptr || keyEnd == nullptr) return false;
    return EqualsNI(keyStart, static_cast<size_t>(keyEnd - keyStart), name);
}

namespace mui {
// Accepts named blocks alone: a plain line such as style: x does not match style, although its key
// is equal. A null node gives false, so callers can pass a lookup result unchecked.
bool IsNameEqual(const TextTreeNode* node, const char* name)
{
    return node != nullptr && node->type == TextNodeType::StructBlock && node->HasKey(name);
}
} // namespace mui

// Keeps the pieces aligned for any element type.
constexpr size_t kSizeHeader = 16;

// Stores the requested size in front of the piece so that Realloc can later tell how much to copy.
// Alloc(24) takes 40 bytes from base_, writes 24 at the start and returns the address 16 bytes in.
// That address is not the one base_ handed out, so a piece from here must go back through this
// class.
void* SizedAllocator::Alloc(size_t cb)
{
    // Without this test, adding the header could wrap around to a tiny request that the caller
    // would then write past.
    if (cb > static_cast<size_t>(-1) - kSizeHeader) StopProcess("TxtParser: array too large");
    auto* p = static_cast<BYTE*>(AllocWith(base_, cb + kSizeHeader));
    if (p == nullptr) return nullptr;
    // memcpy is used so that the size can be stored in raw bytes without forming a size_t object
    // there by cast.
    std::memcpy(p, &cb, sizeof(cb));
    return p + kSizeHeader;
}

// Grows by allocating, copying and freeing, with the old size read from the header. A null piece
// acts as a plain Alloc, and a size of 0 does not free anything.
void* SizedAllocator::Realloc(void* pMem, size_t cb)
{
    if (pMem == nullptr) return Alloc(cb);
    size_t old;
    std::memcpy(&old, static_cast<BYTE*>(pMem) - kSizeHeader, sizeof(old));
    // The header keeps the larger size after a shrink. A 24-byte piece cut to 16 is still recorded
    // as 24, so growing it back to 24 needs no copy.
    if (cb <= old) return pMem;
    void* p = Alloc(cb);
    // On failure the old piece is neither freed nor changed, so the caller still owns it.
    if (p == nullptr) return nullptr;
    // Copies old bytes, not cb: the piece being left has no more than that to read.
    std::memcpy(p, pMem, old);
    Free(pMem);
    return p;
}

void SizedAllocator::Free(void* pMem)
{
    // Steps back over the header to the address base_ gave out.
    if (pMem != nullptr) FreeWith(base_, static_cast<BYTE*>(pMem) - kSizeHeader);
}

// Given no allocator, the parser puts nodes and child arrays in its own pool, and the tree then
// lasts only as long as the parser. Pass an allocator when the nodes have to live longer.
TxtParser::TxtParser(Allocator* pAllocator, char escape)
    : allocator(pAllocator != nullptr ? pAllocator : &ownPool_), escapeChar(escape)
{
}

TxtParser::~TxtParser()
{
    // Null unless SetText had to convert the text. After a conversion the keys and values of the
    // tree point into this buffer, so they must not be read once the parser is gone, even if the
    // nodes came from the caller's allocator.
    std::free(ownedText);
}

// Allocates a node with all fields cleared and, for blocks, an empty child list. Running out of
// memory stops the process, so callers use the result unchecked.
TextTreeNode* TxtParser::MakeNode(Allocator* allocator, TextNodeType type)
{
    auto* node = static_cast<TextTreeNode*>(AllocWith(allocator, sizeof(TextTreeNode)));
    if (node == nullptr) StopProcess("TxtParser: out of memory for a node");
    // Clears the key and value pointers that HasKey tests for null, and leaves children null in
    // Value nodes, which get no list.
    std::memset(static_cast<void*>(node), 0, sizeof(*node));
    node->type = type;
    if (type != TextNodeType::Value) {
        // The array and its growth adapter sit together, so the tree outlives the parser.
        struct ChildList {
            SizedAllocator growth;
            Vec<TextTreeNode*> children;
        };
        void* mem = AllocWith(allocator, sizeof(ChildList));
        if (mem == nullptr) StopProcess("TxtParser: out of memory for a child list");
        auto* list = static_cast<ChildList*>(mem);
        // Constructed before the Vec, which takes its address. Both are built in place in the same
        // piece of memory and must stay where they are, because the array keeps using that address
        // when BuildTree appends.
        new (&list->growth) SizedAllocator(allocator);
        node->children = new (&list->children) Vec<TextTreeNode*>(0, &list->growth);
    }
    return node;
}

// Prepares the text for BuildTree and may shift or rewrite it in place. A null text leaves an
// empty slice but still gets a root, so BuildTree has a block to work with.
void TxtParser::SetText(char* text, size_t length)
{
    char* utf8 = str::EnsureUtf8(text, length);
    // A different pointer means a new buffer was made. It is kept for the destructor to free, and
    // its length is measured again because conversion can change the byte count. If the result is
    // null, parsing goes on with the text as given.
    if (utf8 != nullptr && utf8 != text) {
        ownedText = utf8;
        text = utf8;
        length = std::strlen(utf8);
    }
    if (text == nullptr) length = 0;
    // The length test comes first so that a text shorter than three bytes is not read past its
    // end.
    if (length >= sizeof(kBom) && std::memcmp(text, kBom, sizeof(kBom)) == 0) {
        text += sizeof(kBom);
        length -= sizeof(kBom);
    }
    // The length returned replaces the old one, as rewriting line ends can shorten the text. This
    // has to happen before slice.end is set, or the parser would read leftover bytes.
    length = text != nullptr ? str::NormalizeNewlines(text, text + length) : 0;
    slice.begin = text;
    slice.curr = text;
    slice.end = text != nullptr ? text + length : nullptr;
    // The root is an ArrayBlock that no bracket opened. It stays at the bottom of the stack, so a
    // size of 1 means that no block is open.
    nodes.Append(MakeNode(allocator, TextNodeType::ArrayBlock));
}

// Recognises name [, name: [ and name = [ when nothing but white space follows the bracket on that
// line. The name ends at white space, so name[ written together is no block start. All work is
// done on a copy of the slice, and on failure neither the text, the token nor the reading position
// has changed, which lets ReadToken try the same line with MatchKey.
bool TxtParser::MatchBlockStart()
{
    TxtSlice s = slice;
    char* keyStart = s.curr;
    SkipToWsOrNewline(s);
    char* keyEnd = s.curr;
    bool colon = keyEnd > keyStart && keyEnd[-1] == ':';
    if (colon) --keyEnd;
    SkipLineWs(s);
    if (!colon && s.CurrentChar() == '=') {
        ++s.curr;
        SkipLineWs(s);
    }
    if (s.CurrentChar() != '[') return false;
    ++s.curr;
    SkipLineWs(s);
    // Text after the bracket makes it an ordinary line: size = [1 2] is rejected here and ends up
    // with key size and value [1 2].
    if (!s.Finished() && *s.curr != '\n') return false;
    // From here on the match is certain, so writing starts. The terminator at keyEnd replaces the
    // colon or white space after the name; written any earlier, it would spoil the line for
    // MatchKey.
    token.type = TxtTokenType::OpenNamedBlock;
    token.keyStart = keyStart;
    token.keyEnd = keyEnd;
    *keyEnd = 0;
    // The line feed is overwritten and passed, so that the first line inside the block is the next
    // token. At the end of the text there is no such byte to write.
    if (!s.Finished()) {
        *s.curr = 0;
        ++s.curr;
    }
    slice = s;
    return true;
}

// Takes the key from key: value or key = value and leaves the slice at the value. The key runs to
// the first white space, so width=5 without spaces has no key and the whole line becomes the
// value. Unlike a block name, the key gets no terminator; its end is keyEnd.
bool TxtParser::MatchKey()
{
    TxtSlice s = slice;
    char* keyStart = s.curr;
    SkipToWsOrNewline(s);
    char* keyEnd = s.curr;
    if (keyEnd > keyStart && keyEnd[-1] == ':') {
        --keyEnd;
        SkipLineWs(s);
    } else {
        SkipLineWs(s);
        // Returns before the token or the slice is touched, so ParseValue starts at the first word
        // and the line is kept whole.
        if (s.CurrentChar() != '=') return false;
        ++s.curr;
        SkipLineWs(s);
    }
    token.keyStart = keyStart;
    token.keyEnd = keyEnd;
    slice = s;
    return true;
}

// The rest of the line is the value: unescaped in place, terminated, the line feed consumed.
void TxtParser::ParseValue()
{
    // One pointer reads and one writes. Each step writes at most as many characters as it reads,
    // so out cannot overtake in and unread text is not overwritten.
    char* in = slice.curr;
    char* out = in;
    char* end = slice.end;
    token.valStart = in;
    while (in < end && *in != '\n') {
        char c = *in;
        // An escape character that is the last character of the text has nothing to act on and is
        // copied as it is.
        if (c != escapeChar || in + 1 >= end) {
            *out++ = *in++;
            continue;
        }
        char next = in[1];
        // With ^ as the escape character, a^[b^nc^x becomes a[b, a line feed, then c^x: the known
        // pairs shrink to one character, while an unknown pair keeps both of its characters.
        if (next == escapeChar || next == '[' || next == ']') {
            *out++ = next;
        } else if (next == 'n') {
            *out++ = '\n';
        } else if (next == 'r') {
            *out++ = '\r';
        } else {
            *out++ = c;
            *out++ = next;
        }
        in += 2;
    }
    // valEnd is the reliable end of the value. When the last line reaches the end of the text
    // without having shrunk, out equals end and no terminator is written, since that byte lies
    // outside the slice.
    token.valEnd = out;
    if (out < end) *out = 0;
    // Tests the position, not the character: if nothing was unescaped, out and in are the same
    // byte and the line above has already overwritten the line feed.
    if (in < end) {
        *in = 0; // the line feed
        ++in;
    }
    slice.curr = in;
}

// Fills token with the next token and moves the slice past it. Brackets and comment signs count
// only where a token starts, so in a: b ] # c everything after the colon and space belongs to the
// value.
void TxtParser::ReadToken()
{
    for (;;) {
        // Starting afresh clears keys and values of the previous token. Returning with this
        // untouched token at the end of the text is how BuildTree gets to see End.
        token = TxtToken{};
        // Taken before white space is skipped, so it includes the line's indentation.
        token.lineStart = slice.curr;
        if (slice.Finished()) return;
        SkipLineWs(slice);
        if (slice.Finished()) return;
        char c = *slice.curr;
        if (c == ';' || c == '#') {
            while (!slice.Finished() && *slice.curr != '\n')
                ++slice.curr;
            // Steps over the line feed, or stays put if the comment ends the text. The loop then
            // starts over, so a comment produces no token.
            slice.Skip(1);
            continue;
        }
        if (c == '[' || c == ']') {
            token.type = c == '[' ? TxtTokenType::OpenBlock : TxtTokenType::CloseBlock;
            *slice.curr = 0;
            // The rest of the line is not required to be empty, so ] ] on one line closes two
            // blocks. If a line feed comes next it is consumed here, as it would otherwise be read
            // as a line with an empty value.
            ++slice.curr;
            SkipLineWs(slice);
            if (slice.CurrentChar() == '\n') {
                *slice.curr = 0;
                ++slice.curr;
            }
            return;
        }
        // Must be tried before MatchKey, which would also accept name: [ and turn the bracket into
        // a value.
        if (MatchBlockStart()) return;
        token.type = TxtTokenType::Line;
        // The result is not needed: without a match the key stays null and the slice still stands
        // at the start of the line, so ParseValue takes all of it.
        MatchKey();
        ParseValue();
        return;
    }
}

// Keeps the open blocks in nodes, innermost last. For the lines a: 1, b [, c: 2 and ], the stack
// size goes 1, 2, 2, 1: a and b are attached to the root, c to b, and the end is reached with just
// the root open, so failed is not set.
void TxtParser::BuildTree()
{
    if (nodes.IsEmpty()) return; // no text was set
    for (;;) {
        ReadToken();
        TextNodeType type;
        switch (token.type) {
        case TxtTokenType::End:
            // More than the root left on the stack means that a block was never closed.
            if (nodes.Size() != 1) failed = true;
            return;
        case TxtTokenType::CloseBlock:
            // A closing bracket with no open block ends the parse at once. Removing the root
            // instead would leave nodes.Last() below without a block.
            if (nodes.Size() <= 1) {
                failed = true;
                return;
            }
            // Closes the block on the stack alone; the node remains in its parent's child list.
            nodes.RemoveAt(nodes.Size() - 1);
            continue;
        case TxtTokenType::OpenBlock: type = TextNodeType::ArrayBlock; break;
        case TxtTokenType::OpenNamedBlock: type = TextNodeType::StructBlock; break;
        default: type = TextNodeType::Value; break;
        }
        TextTreeNode* node = MakeNode(allocator, type);
        node->lineStart = token.lineStart;
        node->valStart = token.valStart;
        node->valEnd = token.valEnd;
        node->keyStart = token.keyStart;
        node->keyEnd = token.keyEnd;
        // Attach first, push second: at this point Last is still the parent, whereas after the
        // push a block would become its own child.
        nodes.Last()->children->Append(node);
        // Value nodes stay off the stack because their children pointer is null and the next
        // Append would go through it.
        if (type != TextNodeType::Value) nodes.Append(node);
    }
}
