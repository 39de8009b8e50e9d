/*
 * Builds plain C records from a parsed text tree, driven by static field tables, and frees them
 * again. DeserializeStruct makes one Deserializer per call. Its Record looks up each stored field
 * by name with FindNode and hands the node to Field, which converts the text and writes it at the
 * field's offset. Nested records and arrays come back to Record through Nested. Records start
 * zeroed, so FreeStruct can release a half-filled one, provided it gets the same table the record
 * was built with.
 */
#include "pdf/base/StructDesc.h"

#include "pdf/base/StrUtil.h"
#include "platform/core/StringConv.h"

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <locale.h>
#include <string>

namespace {

constexpr size_t kContextPoolBlockSize = 4096;
constexpr char kEscapeChar = '$';

// A slice of a node's text. It is not terminated, so users must respect len, and s is never null
// even when the value is missing.
struct ValueText {
    const char* s;
    size_t len;
};

// Only trailing white space is removed; leading blanks stay and make the number and bool readers
// reject the value. A missing or reversed range gives an empty slice.
ValueText TrimmedValue(const TextTreeNode* node)
{
    if (node->valStart == nullptr || node->valEnd == nullptr || node->valEnd < node->valStart)
        return {"", 0};
    size_t len = static_cast<size_t>(node->valEnd - node->valStart);
    while (len > 0 && str::IsWs(node->valStart[len - 1]))
        --len;
    return {node->valStart, len};
}

// Only the text is lowered, so word must be given in lower case.
bool EqualsI(ValueText v, const char* word)
{
    size_t n = std::strlen(word);
    if (v.len != n) return false;
    for (size_t i = 0; i < n; ++i)
        if (str::ToLower(v.s[i]) != word[i]) return false;
    return true;
}

// An optional "-" (when allowed) and one or more digits, nothing else. Overflow gives 0.
bool ParseDecimal(ValueText v, bool allowMinus, bool* negative, unsigned long long* magnitude)
{
    size_t i = 0;
    *negative = false;
    if (allowMinus && i < v.len && v.s[i] == '-') {
        *negative = true;
        ++i;
    }
    // An empty text or a lone minus sign is not a number.
    if (i == v.len) return false;
    unsigned long long value = 0;
    // The loop runs on after an overflow, so that a later character that is no digit still rejects
    // the whole text.
    bool overflow = false;
    for (; i < v.len; ++i) {
        char c = v.s[i];
        if (c < '0' || c > '9') return false;
        unsigned digit = static_cast<unsigned>(c - '0');
        // Tests before multiplying. The 64-bit maximum ends in ...1615: with ...161 read so far, a
        // next digit of 5 still fits, while 6 lowers the limit to ...160 and counts as overflow.
        if (value > (std::numeric_limits<unsigned long long>::max() - digit) / 10) overflow = true;
        value = value * 10 + digit;
    }
    *magnitude = overflow ? 0 : value;
    return true;
}

// The signed reading of the digits as a 64-bit number; an overflow gives 0.
long long SignedValue(bool negative, unsigned long long magnitude)
{
    constexpr auto kMax = static_cast<unsigned long long>(std::numeric_limits<long long>::max());
    // A negative number may be one larger in magnitude than a positive one, as in
    // -9223372036854775808.
    if (magnitude > kMax + (negative ? 1 : 0)) return 0;
    if (!negative) return static_cast<long long>(magnitude);
    // The smallest value is returned directly, because its magnitude has no positive counterpart
    // that could be negated.
    return magnitude == kMax + 1 ? std::numeric_limits<long long>::min()
                                 : -static_cast<long long>(magnitude);
}

// Created on first use and kept for the life of the process, so callers must not free it.
locale_t CNumericLocale()
{
    static locale_t loc = newlocale(LC_ALL_MASK, "C", nullptr);
    return loc;
}

// Copies bytes instead of writing through a typed pointer, so the offset needs no particular
// alignment. T must have exactly the width of the record's member, or its neighbours are
// overwritten.
template <typename T> void Store(void* record, const FieldDesc& field, T value)
{
    std::memcpy(static_cast<BYTE*>(record) + field.offset, &value, sizeof(T));
}

template <typename T> T Load(const void* record, const FieldDesc& field)
{
    T value;
    std::memcpy(&value, static_cast<const BYTE*>(record) + field.offset, sizeof(T));
    return value;
}

// Other node types are passed over even when their key matches.
bool IsNamedNode(const TextTreeNode* node, const char* name)
{
    return (node->type == TextNodeType::Value || node->type == TextNodeType::StructBlock) &&
           node->HasKey(name);
}

// Depth first over the descendants in text order, without recursion: a deeply nested text
// must not exhaust the stack.
const TextTreeNode* FindNode(const TextTreeNode* root, const char* name)
{
    // The root itself is never compared, only what lies below it. Since an earlier block is
    // searched before later siblings, in "A [ x = 1 ] x = 2" a search for x finds the 1.
    if (root->children == nullptr) return nullptr;
    // One open list of children and the index of the child to visit next.
    struct Frame {
        const Vec<TextTreeNode*>* list;
        size_t next;
    };
    Vec<Frame> stack;
    stack.Append({root->children, 0});
    while (!stack.IsEmpty()) {
        Frame& top = stack.Last();
        if (top.next >= top.list->Size()) {
            stack.RemoveAt(stack.Size() - 1);
            continue;
        }
        // The index advances before the append below, which may move the stack's storage and leave
        // top dangling; top must not be used after it.
        const TextTreeNode* node = top.list->At(top.next++);
        if (IsNamedNode(node, name)) return node;
        if (node->children != nullptr) stack.Append({node->children, 0});
    }
    return nullptr;
}

// Holds the temporary nodes of one conversion. Strings are copied into the record, so nothing in
// the result points into the pool and both can go separately.
class Deserializer {
public:
    Deserializer() : context_(&pool_, kEscapeChar) { pool_.minBlockSize = kContextPoolBlockSize; }

    void* Record(const TextTreeNode* node, const StructDesc* def);

private:
    void* Nested(const TextTreeNode* node, const StructDesc* def, bool compact);
    bool Field(void* record, const FieldDesc& field, const TextTreeNode* node);
    const TextTreeNode* SplitCompact(const TextTreeNode* node, const StructDesc* def);

    // Must stay declared before context_, whose constructor receives its address.
    PoolAllocator pool_;
    // The record reader works beside a text parser of the toolkit's settings; it parses nothing,
    // its allocator holds the nodes made for compact values.
    TxtParser context_;
};

void* Deserializer::Record(const TextTreeNode* node, const StructDesc* def)
{
    if (node == nullptr || def == nullptr) return nullptr;
    // Zeroing gives fields that are absent or unreadable their default and leaves owned pointers
    // null, which FreeStruct relies on after a failure. At least one byte is requested, so that
    // null means no memory.
    void* record = std::calloc(1, def->size > 0 ? def->size : 1);
    if (record == nullptr) return nullptr;
    const char* name = def->fieldNames;
    // The name advances in the loop header, so a continue cannot let names and fields fall out of
    // step.
    for (uint16_t i = 0; i < def->nFields; ++i, name += std::strlen(name) + 1) {
        const FieldDesc& field = def->fields[i];
        if ((field.type & DescNoStore) != 0) continue;
        const TextTreeNode* found = FindNode(node, name);
        if (found == nullptr) {
            if ((field.type & DescTypeMask) == DescFloat) Store(record, field, 0.0f);
            continue;
        }
        if (!Field(record, field, found)) {
            FreeStruct(record, def);
            return nullptr;
        }
    }
    return record;
}

// A value of blank-separated parts becomes a block of values named by the table's fields.
const TextTreeNode* Deserializer::SplitCompact(const TextTreeNode* node, const StructDesc* def)
{
    ValueText v = {node->valStart != nullptr ? node->valStart : "",
                   node->valStart != nullptr && node->valEnd > node->valStart
                       ? static_cast<size_t>(node->valEnd - node->valStart)
                       : 0};
    // The copy is cut up in place with terminators, which leaves the tree's own text unchanged. It
    // lives as long as the Deserializer.
    auto* copy = static_cast<char*>(pool_.Alloc(v.len + 1));
    std::memcpy(copy, v.s, v.len);
    copy[v.len] = 0;
    auto isSep = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    TextTreeNode* block = TxtParser::MakeNode(context_.allocator, TextNodeType::StructBlock);
    char* p = copy;
    char* end = copy + v.len;
    const char* name = def->fieldNames;
    for (uint16_t i = 0; i < def->nFields; ++i, name += std::strlen(name) + 1) {
        while (p < end && isSep(*p))
            ++p;
        // Too few parts reject the whole value: "10" for a table of two fields gives no record.
        // Surplus parts are ignored, so "10 20 30" yields 10 and 20.
        if (p == end) return nullptr;
        char* partEnd = p;
        while (partEnd < end && !isSep(*partEnd))
            ++partEnd;
        *partEnd = 0;
        TextTreeNode* value = TxtParser::MakeNode(context_.allocator, TextNodeType::Value);
        // The key points straight into the static name table, so the search in Record matches it.
        // Fields marked DescNoStore use up a part as well.
        value->keyStart = const_cast<char*>(name);
        value->keyEnd = const_cast<char*>(name) + std::strlen(name);
        value->valStart = p;
        value->valEnd = partEnd;
        block->children->Append(value);
        p = partEnd < end ? partEnd + 1 : end;
    }
    return block;
}

// Null means no record could be made. It does not fail the enclosing record: a struct field
// becomes null and an array leaves the element out.
void* Deserializer::Nested(const TextTreeNode* node, const StructDesc* def, bool compact)
{
    if (node->type == TextNodeType::StructBlock) return Record(node, def);
    if (compact && node->type == TextNodeType::Value) {
        const TextTreeNode* block = SplitCompact(node, def);
        return block != nullptr ? Record(block, def) : nullptr;
    }
    return nullptr;
}

// False abandons the whole record. Numbers and colours that cannot be read return true instead and
// leave the zero in place.
bool Deserializer::Field(void* record, const FieldDesc& field, const TextTreeNode* node)
{
    ValueText v = TrimmedValue(node);
    bool negative;
    unsigned long long magnitude;
    switch (field.type & DescTypeMask) {
    case DescBool: {
        if (EqualsI(v, "true") || EqualsI(v, "false")) {
            Store(record, field, EqualsI(v, "true"));
            return true;
        }
        if (!ParseDecimal(v, true, &negative, &magnitude)) return false;
        long long value = SignedValue(negative, magnitude);
        if (value != 0 && value != 1) return false;
        Store(record, field, value == 1);
        return true;
    }
    case DescI16:
    case DescI32: {
        if (!ParseDecimal(v, true, &negative, &magnitude)) return true;
        long long value = SignedValue(negative, magnitude);
        if ((field.type & DescTypeMask) == DescI16) {
            // The upper bound is that of the unsigned type, so 65535 is accepted and stored as -1.
            if (value <= 0xFFFF) Store(record, field, static_cast<int16_t>(value));
        } else if (value <= 0xFFFFFFFFLL) {
            Store(record, field, static_cast<int32_t>(value));
        }
        return true;
    }
    case DescU16:
    case DescU32:
    case DescU64: {
        if (!ParseDecimal(v, false, &negative, &magnitude)) return true;
        DWORD type = field.type & DescTypeMask;
        if (type == DescU16 && magnitude < 0x10000)
            Store(record, field, static_cast<uint16_t>(magnitude));
        else if (type == DescU32 && magnitude <= 0xFFFFFFFFULL)
            Store(record, field, static_cast<uint32_t>(magnitude));
        else if (type == DescU64)
            Store(record, field, static_cast<uint64_t>(magnitude));
        return true;
    }
    case DescFloat: {
        // The slice has no terminator, which strtod_l needs. The fixed locale keeps the point as
        // decimal sign whatever the user's settings; text without a number gives 0.
        std::string text = node->valStart != nullptr ? std::string(v.s, v.len) : std::string();
        Store(record, field, static_cast<float>(strtod_l(text.c_str(), nullptr, CNumericLocale())));
        return true;
    }
    case DescColor: {
        unsigned a = 0, r = 0, g = 0, b = 0;
        // The form with alpha is tried first: "#80ff0000" gives 0x800000FF, with red in the lowest
        // byte.
        if (str::Parse(v.s, v.len, "#%2x%2x%2x%2x", &a, &r, &g, &b) == nullptr) {
            // The failed attempt may already have put the first pair into a. "#ff8000" must end
            // with alpha 0, as 0x000080FF.
            a = 0;
            if (str::Parse(v.s, v.len, "#%2x%2x%2x", &r, &g, &b) == nullptr) return true;
        }
        Store(record, field,
              static_cast<uint32_t>((a & 0xFF) << 24 | (b & 0xFF) << 16 | (g & 0xFF) << 8 |
                                    (r & 0xFF)));
        return true;
    }
    case DescUtf8String:
    case DescWideString: {
        // Strings use the node's full range, not the trimmed one, so trailing blanks survive. An
        // empty string leaves the field null.
        size_t len = node->valStart != nullptr && node->valEnd > node->valStart
                         ? static_cast<size_t>(node->valEnd - node->valStart)
                         : 0;
        if (len == 0) return true;
        void* s =
            (field.type & DescTypeMask) == DescUtf8String
                ? static_cast<void*>(str::DupN(node->valStart, len))
                : static_cast<void*>(str::ToWide(node->valStart, CP_UTF8, static_cast<int>(len)));
        Store(record, field, s);
        return true;
    }
    case DescStruct:
        Store(record, field, Nested(node, field.nested, (field.type & DescCompact) != 0));
        return true;
    case DescArray: {
        if (node->type != TextNodeType::StructBlock) return false;
        auto* array = new Vec<void*>();
        // Elements are taken in text order whatever their keys; children that give no record are
        // skipped, so the array may be shorter than the block.
        for (size_t i = 0; i < node->children->Size(); ++i) {
            void* element =
                Nested(node->children->At(i), field.nested, (field.type & DescCompact) != 0);
            if (element != nullptr) array->Append(element);
        }
        Store(record, field, array);
        return true;
    }
    default: return false;
    }
}

} // namespace

void* DeserializeStruct(const TextTreeNode* node, const StructDesc* def)
{
    Deserializer d;
    return d.Record(node, def);
}

// Follows the owned pointers depth first and releases the record last. Null records are accepted,
// as absent nested ones are stored that way.
void FreeStruct(void* record, const StructDesc* def)
{
    if (record == nullptr || def == nullptr) return;
    for (uint16_t i = 0; i < def->nFields; ++i) {
        const FieldDesc& field = def->fields[i];
        switch (field.type & DescTypeMask) {
        case DescUtf8String:
        case DescWideString:
        case DescStruct: {
            void* p = Load<void*>(record, field);
            if ((field.type & DescTypeMask) == DescStruct)
                FreeStruct(p, field.nested);
            else
                std::free(p);
            break;
        }
        case DescArray: {
            auto* array = Load<Vec<void*>*>(record, field);
            if (array == nullptr) break;
            for (size_t j = 0; j < array->Size(); ++j)
                FreeStruct(array->At(j), field.nested);
            delete array;
            break;
        }
        default: break;
        }
    }
    std::free(record);
}
