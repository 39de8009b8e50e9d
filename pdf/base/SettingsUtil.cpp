/*
 * Moves values between settings text and records whose fields are found by offset and type code.
 * For reading, KvTreeParser copies the text and cuts it into a tree by writing zeros over its
 * separators; DeserializeSettings then walks a field table, looks the names up in the tree and
 * hands the text found to ReadSettingValue. For writing, SerializeSettings also parses the
 * previous text: SerializeStructFields writes the known fields, removes their keys from that tree
 * and finally writes what is left. Keys and values in a tree point into the parser's buffer, so
 * the parser must outlive any use of its tree.
 */
#include "pdf/base/SettingsUtil.h"

#include "pdf/base/StrUtil.h"
#include "platform/core/StringConv.h"

#include <climits>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale.h>

namespace {

// Settings white space: TAB to CR and the blank.
bool IsSpace(char c)
{
    // Compares plain byte values, so the result does not depend on the locale and the bytes of
    // multi-byte UTF-8 characters do not count as white space.
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// White space that does not end the line.
bool IsBlank(char c)
{
    return c != '\n' && IsSpace(c);
}

// A carriage return before the newline stays inside the line; TrimEnd later drops it as white
// space.
char* LineEnd(char* p)
{
    while (*p != 0 && *p != '\n')
        ++p;
    return p;
}

char* NextLine(char* p)
{
    char* end = LineEnd(p);
    // The last line may have no newline to step over; staying on the terminator is what lets the
    // parsing loops see the end.
    return *end != 0 ? end + 1 : end;
}

bool IsCommentStart(char c)
{
    return c == '#' || c == ';';
}

// Comments are recognised here, where an item could start, and after an opening bracket. A "#"
// inside a value is therefore kept, which colours such as "#ff8000" depend on.
char* SkipSpaceAndComments(char* p)
{
    for (;;) {
        while (IsSpace(*p))
            ++p;
        if (!IsCommentStart(*p)) return p;
        p = LineEnd(p);
    }
}

bool RestOfLineIsEmpty(const char* p)
{
    while (IsBlank(*p))
        ++p;
    return *p == 0 || *p == '\n' || IsCommentStart(*p);
}

// p is at "[": does the block open here, with nothing but a comment after it on its line?
bool IsLoneOpen(const char* p)
{
    return *p == '[' && RestOfLineIsEmpty(p + 1);
}

// Does not go back past start, so a range of nothing but white space gives start itself, and a
// zero written there makes an empty string.
char* TrimEnd(char* start, char* end)
{
    while (end > start && IsSpace(end[-1]))
        --end;
    return end;
}

// p is at "[": a "[name]" line.
bool IsSectionHeader(char* p)
{
    // The closing bracket must be the last character of the line that is not white space: "[a]  "
    // is a header, "[a] # note" is not. "[]" passes, with an empty name.
    char* end = TrimEnd(p + 1, LineEnd(p));
    return end > p + 1 && end[-1] == ']';
}

// The first of these characters decides what the line is: "key = a[b]" is a value because "="
// comes first, "key [" opens a block. Stopping at the line's end means a key parted from its value
// by white space, or a key alone.
char* FindSeparator(char* p)
{
    while (*p != 0 && *p != '\n' && *p != '=' && *p != ':' && *p != '[' && *p != ']')
        ++p;
    return p;
}

// Consumes a block too deep to keep, up to its closing bracket; a section header closes it
// without being consumed, as it closes every block.
void SkipBlock(char*& cursor)
{
    // Starts at one for the bracket the caller has already consumed. Counting levels instead of
    // recursing keeps the stack flat however deep the skipped text goes.
    size_t level = 1;
    for (;;) {
        char* p = SkipSpaceAndComments(cursor);
        cursor = p;
        if (*p == 0) return;
        if (*p == ']') {
            cursor = p + 1;
            if (--level == 0) return;
            continue;
        }
        if (*p == '[') {
            if (IsLoneOpen(p)) {
                ++level;
                cursor = p + 1;
            } else if (IsSectionHeader(p)) {
                // Returns at whatever level is reached and leaves cursor on the header, so the
                // callers of this block can stop there as well.
                return;
            } else {
                cursor = NextLine(p);
            }
            continue;
        }
        // The opening rules must match those of ParseNode, or the two would disagree about which
        // bracket ends the block. A key with its "[" on the next line needs no case here: the
        // key's line is passed over and the bracket is counted on the next round.
        char* sep = FindSeparator(p);
        if (*sep == '[' && RestOfLineIsEmpty(sep + 1)) {
            ++level;
            cursor = sep + 1;
        } else {
            cursor = NextLine(p);
        }
    }
}

void AppendStr(Vec<char>& out, const char* s)
{
    out.Append(s, static_cast<size_t>(-1));
}

void AppendTabs(Vec<char>& out, int depth)
{
    for (int i = 0; i < depth; ++i)
        out.Append('\t');
}

// printf with the C locale's decimal point, whatever the process's locale is.
void AppendFloat(Vec<char>& out, float f)
{
    // Created once and kept for the life of the process. uselocale changes the calling thread
    // only, and the previous locale is put back before returning.
    static locale_t cLocale = newlocale(LC_ALL_MASK, "C", nullptr);
    locale_t previous = uselocale(cLocale);
    char buf[64];
    // Six significant digits, so that 0.1f is written as "0.1" and not with the digits of its
    // binary rounding.
    std::snprintf(buf, sizeof buf, "%g", static_cast<double>(f));
    uselocale(previous);
    AppendStr(out, buf);
}

void AppendColor(Vec<char>& out, uint32_t c)
{
    // Red is in the lowest byte and alpha in the highest: 0x000080FF gives r = ff, g = 80, b = 00
    // and is written "#ff8000". With 0x80 as the top byte it becomes "#80ff8000".
    unsigned a = (c >> 24) & 0xFF, b = (c >> 16) & 0xFF, g = (c >> 8) & 0xFF, r = c & 0xFF;
    char buf[16];
    // A zero alpha is left out; ParseColor sets it to 0 again when it finds just three pairs.
    if (a == 0)
        std::snprintf(buf, sizeof buf, "#%02x%02x%02x", r, g, b);
    else
        std::snprintf(buf, sizeof buf, "#%02x%02x%02x%02x", a, r, g, b);
    AppendStr(out, buf);
}

void AppendInt(Vec<char>& out, int n)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%d", n);
    AppendStr(out, buf);
}

// Writes *out only on success. ReadSettingValue relies on this to leave a field as it was when the
// colour is malformed, and ColorOrZero to keep its 0.
bool ParseColor(const char* text, uint32_t* out)
{
    unsigned a = 0, r = 0, g = 0, b = 0;
    // For "#ff8000" this attempt can take ff as alpha and 80 as red before it runs out of digits;
    // the second one then reads red ff, green 80, blue 00.
    if (str::Parse(text, "#%2x%2x%2x%2x", &a, &r, &g, &b) == nullptr) {
        a = 0; // a failed longer match may have filled it
        if (str::Parse(text, "#%2x%2x%2x", &r, &g, &b) == nullptr) return false;
    }
    *out = (a << 24) | (b << 16) | (g << 8) | r;
    return true;
}

float ParseFloat(const char* text)
{
    float f = 0;
    if (text == nullptr || str::Parse(text, "%f", &f) == nullptr) return 0;
    return f;
}

// Comments have no place in the record (their offset is -1).
void* FieldAt(void* record, const FieldMetadata* field)
{
    if (field->type == SettingType::Comment) return nullptr;
    return static_cast<char*>(record) + field->offset;
}

// The value member holds a pointer or a plain number depending on the type code, so the caller
// must have checked the type before using this or DefaultText.
const StructMetadata* NestedTable(const FieldMetadata* field)
{
    return reinterpret_cast<const StructMetadata*>(field->value);
}

const char* DefaultText(const FieldMetadata* field)
{
    return reinterpret_cast<const char*>(field->value);
}

// Gives a reference to the pointer stored in the record, so that callers can replace the array as
// well as read it. T must match the field's type code.
template <typename T> Vec<T>*& ArrayAt(void* base)
{
    return *static_cast<Vec<T>**>(base);
}

template <typename T>
void AppendArray(Vec<char>& out, const Vec<T>* v, void (*append)(Vec<char>&, T))
{
    // One blank between values and none at the ends, which SplitNumbers splits again at white
    // space.
    for (size_t i = 0; i < v->Size(); ++i) {
        if (i > 0) out.Append(' ');
        append(out, v->At(i));
    }
}

// The array has to be deleted through its real element type, hence the switch. The slot is then
// cleared so that no stale pointer stays in the record; other types leave it untouched.
void FreeNumberArray(void* base, SettingType type)
{
    switch (type) {
    case SettingType::ColorArray: delete ArrayAt<uint32_t>(base); break;
    case SettingType::FloatArray: delete ArrayAt<float>(base); break;
    case SettingType::IntArray: delete ArrayAt<int>(base); break;
    default: return;
    }
    *static_cast<void**>(base) = nullptr;
}

// Returns a new array that the caller owns, empty but not null for a null or blank text. A token
// that cannot be parsed still takes its place as 0: "1 x 3" read as integers gives 1, 0, 3.
template <typename T> Vec<T>* SplitNumbers(const char* text, T (*parse)(const char*))
{
    auto* v = new Vec<T>();
    const char* p = text != nullptr ? text : "";
    for (;;) {
        while (IsSpace(*p))
            ++p;
        if (*p == 0) break;
        const char* end = p;
        while (*end != 0 && !IsSpace(*end))
            ++end;
        // The parse functions take zero-terminated text, and the source may be a constant default
        // that cannot be cut in place, so each token is copied.
        char* token = str::DupN(p, static_cast<size_t>(end - p));
        if (token == nullptr) StopProcess("settings: out of memory");
        v->Append(parse(token));
        std::free(token);
        p = end;
    }
    return v;
}

uint32_t ColorOrZero(const char* text)
{
    uint32_t c = 0;
    ParseColor(text, &c);
    return c;
}

// Declared ahead because ReadCompact and this function call each other.
void ReadSettingValue(void* base, const FieldMetadata* field, const char* text);

// Each nested value runs to the next white space; the ones the text lacks take their defaults.
void ReadCompact(void* base, const StructMetadata* table, const char* text)
{
    const char* p = text;
    for (size_t i = 0; i < table->fieldCount; ++i) {
        const FieldMetadata* nested = &table->fields[i];
        void* nestedBase = static_cast<char*>(base) + nested->offset;
        while (p != nullptr && IsSpace(*p))
            ++p;
        // Once the text has run out p stays at its end, so the remaining fields all come through
        // here. With a table of three integers, "10 20" sets two and the third gets its default;
        // surplus values are ignored.
        if (p == nullptr || *p == 0) {
            ReadSettingValue(nestedBase, nested, nullptr);
            continue;
        }
        const char* end = p;
        while (*end != 0 && !IsSpace(*end))
            ++end;
        char* token = str::DupN(p, static_cast<size_t>(end - p));
        if (token == nullptr) StopProcess("settings: out of memory");
        ReadSettingValue(nestedBase, nested, token);
        std::free(token);
        p = end;
    }
}

bool ReadBool(const char* text)
{
    // text[4] can be read because four characters have already matched. "truest" fails the test
    // and falls through to ParseInt, which gives 0 and so false; "1" and "-1" are true.
    if (str::StartsWithI(text, "true") && (text[4] == 0 || IsSpace(text[4]))) return true;
    return ParseInt(text) != 0;
}

// text null: the field's default.
void ReadSettingValue(void* base, const FieldMetadata* field, const char* text)
{
    // Strings and arrays already in the field are released before being replaced, so the field
    // must hold a valid pointer or null on entry.
    switch (field->type) {
    case SettingType::Compact: ReadCompact(base, NestedTable(field), text); break;
    case SettingType::Bool:
        *static_cast<bool*>(base) = text != nullptr ? ReadBool(text) : field->value != 0;
        break;
    case SettingType::Color:
        if (text == nullptr)
            *static_cast<uint32_t*>(base) = static_cast<uint32_t>(field->value);
        else
            ParseColor(text, static_cast<uint32_t*>(base));
        break;
    case SettingType::Float:
        *static_cast<float*>(base) = ParseFloat(text != nullptr ? text : DefaultText(field));
        break;
    case SettingType::Int:
        *static_cast<int*>(base) =
            text != nullptr ? ParseInt(text) : static_cast<int>(field->value);
        break;
    // The default of this type is a wide string, while that of Utf8String is a narrow one; text
    // from the file is UTF-8 for both.
    case SettingType::String: {
        auto*& s = *static_cast<WCHAR**>(base);
        std::free(s);
        s = nullptr;
        if (text == nullptr) {
            s = str::Dup(reinterpret_cast<const WCHAR*>(field->value));
            break;
        }
        char* plain = UnescapeSettingText(text);
        // An empty value is stored as an allocated empty string and not as null.
        // SerializeSettingValue writes no line for a null string, so the key would vanish from the
        // next text and a later read would bring its default back.
        s = *plain != 0 ? str::ToWide(plain, CP_UTF8)
                        : static_cast<WCHAR*>(std::calloc(1, sizeof(WCHAR)));
        std::free(plain);
        break;
    }
    case SettingType::Utf8String: {
        auto*& s = *static_cast<char**>(base);
        std::free(s);
        s = text != nullptr ? UnescapeSettingText(text) : str::Dup(DefaultText(field));
        break;
    }
    case SettingType::ColorArray:
    case SettingType::FloatArray:
    case SettingType::IntArray: {
        // A null text falls back to the default text, which goes through the same splitting as a
        // value from the file.
        const char* src = text != nullptr ? text : DefaultText(field);
        FreeNumberArray(base, field->type);
        if (field->type == SettingType::ColorArray)
            ArrayAt<uint32_t>(base) = SplitNumbers<uint32_t>(src, ColorOrZero);
        else if (field->type == SettingType::FloatArray)
            ArrayAt<float>(base) = SplitNumbers<float>(src, ParseFloat);
        else
            ArrayAt<int>(base) = SplitNumbers<int>(src, ParseInt);
        break;
    }
    // Struct, Array, Kept and Comment are dealt with in DeserializeSettings and change nothing
    // here.
    default: break;
    }
}

// Drops the items of a field's key from the previous text's node, so that what remains there
// afterwards is what this version does not know.
void RemoveKey(KvTreeNode* node, const char* key, SettingType type)
{
    if (node == nullptr) return;
    size_t next = 0;
    if (type == SettingType::Array) {
        // An array may stand as several blocks of the same name, so all of them go. FindChild
        // leaves next one past the hit, and the removal moves the following item into the gap: a
        // hit at 2 sets next to 3, and the decrement makes the search resume at 2.
        while (KvTreeNode* child = node->FindChild(key, &next)) {
            delete child;
            node->RemoveAt(--next);
        }
        return;
    }
    bool isChild = type == SettingType::Struct || type == SettingType::Kept;
    // Removes just the first match, the same one that reading uses. A repeated key further down
    // stays in the node and is written back with the unknown ones.
    if (isChild ? node->FindChild(key, &next) != nullptr : node->FindValue(key, &next) != nullptr) {
        // Must come before RemoveAt, which drops the item without freeing its child.
        if (isChild) delete node->items[next - 1].child;
        node->RemoveAt(next - 1);
    }
}

} // namespace

// ---- tree ----

KvTreeNode::~KvTreeNode()
{
    // isChild tells which member of the union is in use. Keys and values are not freed here, as
    // they lie in the parser's buffer.
    for (size_t i = 0; i < items.Size(); ++i)
        if (items[i].isChild) delete items[i].child;
}

// Gives the index of the match, or the largest size_t when there is none, in which case *resume is
// left alone. A value and a block of the same name do not hide each other, since isChild has to
// agree too.
static size_t FindItem(const KvTreeNode& node, const char* key, size_t* resume, bool wantChild)
{
    for (size_t i = resume != nullptr ? *resume : 0; i < node.items.Size(); ++i) {
        const KvTreeItem& item = node.items[i];
        if (item.isChild == wantChild && str::EqI(item.key, key)) {
            if (resume != nullptr) *resume = i + 1;
            return i;
        }
    }
    return static_cast<size_t>(-1);
}

// The result points into the parser's buffer and still carries its "$" escapes.
char* KvTreeNode::FindValue(const char* key, size_t* resume) const
{
    size_t i = FindItem(*this, key, resume, false);
    return i != static_cast<size_t>(-1) ? items[i].value : nullptr;
}

KvTreeNode* KvTreeNode::FindChild(const char* key, size_t* resume) const
{
    size_t i = FindItem(*this, key, resume, true);
    return i != static_cast<size_t>(-1) ? items[i].child : nullptr;
}

void KvTreeNode::RemoveAt(size_t index)
{
    items.RemoveAt(index);
}

KvTreeParser::KvTreeParser(const char* text, size_t len)
{
    if (text == nullptr) return;
    // UTF-16 text needs an explicit length, because strlen would stop at the zero byte inside its
    // first ASCII character.
    if (len == static_cast<size_t>(-1)) len = std::strlen(text);
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    if (len >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) {
        data = str::DupN(text + 3, len - 3);
    } else if (len >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
        size_t cch = (len - 2) / 2;
        Vec<WCHAR> wide;
        // Copied into an array of WCHAR because the source bytes need not be aligned for it. The
        // division above drops an odd last byte.
        std::memcpy(wide.InsertGap(0, cch), text + 2, cch * sizeof(WCHAR));
        data = cch > 0 ? str::ToUtf8(wide.LendData(), static_cast<int>(cch)) : nullptr;
        // An empty UTF-16 text, or one for which the conversion gives null, is treated as empty
        // text, so there is still a root node.
        if (data == nullptr) data = str::Dup("");
    } else {
        // The ANSI code page of this system is UTF-8.
        data = str::DupN(text, len);
    }
    if (data == nullptr) StopProcess("settings: out of memory");
    char* cursor = data;
    root = ParseNode(cursor, true, 0);
}

KvTreeParser::~KvTreeParser()
{
    // The nodes hold pointers into data, so the tree goes first and its buffer after it.
    delete root;
    std::free(data);
}

// Reads items until the end of the text or of the current block and returns a new node owned by
// the caller. cursor is shared by all levels: when a nested call returns, the outer one goes on
// from where it stopped. Zeros are written into the text as items are found, so each step has to
// work out where to continue before it cuts a string.
KvTreeNode* KvTreeParser::ParseNode(char*& cursor, bool isTopLevel, int depth)
{
    auto* node = new KvTreeNode();
    // Parses the block(s) opened just before cursor, and the ones that follow "[" alone on a
    // line, under one key.
    auto openChildren = [&](char* key) {
        for (;;) {
            // The root has depth 0, so blocks at depths 1 to 100 are kept and one at depth 101 is
            // skipped. cursor still ends up behind it and its siblings are read as usual.
            if (depth + 1 > kMaxDepth) {
                SkipBlock(cursor);
            } else {
                KvTreeNode* child = ParseNode(cursor, false, depth + 1);
                node->items.Append(KvTreeItem{key, {.child = child}, true});
            }
            char* next = SkipSpaceAndComments(cursor);
            // A further "[" alone on its line adds another child under the same key. This is how
            // the elements of an array, written as a row of anonymous blocks, all end up under the
            // empty key.
            if (!IsLoneOpen(next)) return;
            cursor = next + 1;
        }
    };
    for (;;) {
        char* p = SkipSpaceAndComments(cursor);
        cursor = p;
        if (*p == 0) return node;
        char* lineEnd = LineEnd(p);
        if (*p == ']') {
            cursor = p + 1;
            // A stray closing bracket at the top level has no block to end; returning here would
            // lose the rest of the text.
            if (isTopLevel) continue;
            return node;
        }
        if (*p == '[') {
            if (IsLoneOpen(p)) {
                *p = 0; // the anonymous block's empty key
                cursor = p + 1;
                openChildren(p);
            } else if (IsSectionHeader(p)) {
                // The header is left unconsumed, so each enclosing block returns in turn until the
                // top level reads it as the start of a new section.
                if (!isTopLevel) return node;
                char* name = p + 1;
                while (IsBlank(*name))
                    ++name;
                char* close = TrimEnd(p, lineEnd) - 1;
                // Has to come before the zero is written over the end of the name: NextLine would
                // take that zero for the end of the text, and parsing would stop there.
                cursor = NextLine(p);
                *TrimEnd(name, close) = 0;
                if (depth + 1 > kMaxDepth) {
                    SkipBlock(cursor);
                } else {
                    KvTreeNode* child = ParseNode(cursor, false, depth + 1);
                    node->items.Append(KvTreeItem{name, {.child = child}, true});
                }
            } else {
                cursor = NextLine(p);
            }
            continue;
        }
        char* sep = FindSeparator(p);
        // Taken now because the zeros written below can replace this line's newline, after which
        // the next line could no longer be found.
        char* next = NextLine(p);
        if (*sep == '[') {
            if (RestOfLineIsEmpty(sep + 1)) {
                *TrimEnd(p, sep) = 0;
                // In "key[" the zero ending the key lands on the bracket itself, so parsing goes
                // on from the character after it.
                cursor = sep + 1;
                openChildren(p);
            } else {
                cursor = next;
            }
            continue;
        }
        if (*sep == ']') {
            cursor = next;
            continue;
        }
        char* keyEnd;
        char* value;
        if (*sep == '=' || *sep == ':') {
            keyEnd = TrimEnd(p, sep);
            value = sep + 1;
        } else {
            // Without "=" or ":" the key ends at the first white space: "zoom 150 %" gives the key
            // "zoom" and the value "150 %".
            keyEnd = p;
            while (*keyEnd != 0 && !IsSpace(*keyEnd))
                ++keyEnd;
            value = keyEnd;
        }
        while (value < lineEnd && IsBlank(*value))
            ++value;
        char* valueEnd = TrimEnd(value, lineEnd);
        // A key alone on its line may have its "[" on a later one, with blank lines or comments
        // between. If no such bracket follows, the key is stored with an empty value.
        if (*sep != '=' && *sep != ':' && value == valueEnd) {
            char* open = SkipSpaceAndComments(lineEnd);
            if (IsLoneOpen(open)) {
                *keyEnd = 0;
                cursor = open + 1;
                openChildren(p);
                continue;
            }
        }
        *keyEnd = 0;
        *valueEnd = 0;
        node->items.Append(KvTreeItem{p, {.value = value}, false});
        cursor = next;
    }
}

// ---- values ----

int ParseInt(const char* text)
{
    if (text == nullptr) return 0;
    const char* p = text;
    bool negative = *p == '-';
    if (negative) ++p;
    long long v = 0;
    bool any = false;
    for (; *p >= '0' && *p <= '9'; ++p) {
        v = v * 10 + (*p - '0');
        any = true;
        // Stops long before v could overflow. The limit is one above INT_MAX because the sign is
        // applied later: "-2147483648" is accepted, while "2147483648" passes this test and
        // becomes 0 in the range check below.
        if (v > static_cast<long long>(INT_MAX) + 1) return 0;
    }
    // Catches "", "-" and "+5", as a plus sign is not accepted. "12px" has digits first and gives
    // 12.
    if (!any) return 0;
    if (negative) v = -v;
    if (v > INT_MAX || v < INT_MIN) return 0;
    return static_cast<int>(v);
}

bool NeedsEscaping(const char* s)
{
    if (s == nullptr || *s == 0) return false;
    // The parser trims both ends of a value, so white space there would be lost without an escape.
    // Blanks and tabs in the middle need none.
    if (IsSpace(s[0]) || IsSpace(s[std::strlen(s) - 1])) return true;
    return std::strpbrk(s, "\n\r$") != nullptr;
}

void EscapeSettingText(Vec<char>& out, const char* s)
{
    if (s == nullptr || *s == 0) return;
    // The dollar shields leading white space from the parser's trimming. A leading newline or
    // carriage return needs no shield, as it becomes "$n" or "$r". Example: " a$b " is written as
    // "$ a$$b $".
    if (*s == '\t' || *s == '\v' || *s == '\f' || *s == ' ') out.Append('$');
    const char* p = s;
    for (; *p != 0; ++p) {
        if (*p == '\n')
            AppendStr(out, "$n");
        else if (*p == '\r')
            AppendStr(out, "$r");
        else if (*p == '$')
            AppendStr(out, "$$");
        else
            out.Append(*p);
    }
    // Looks at the last source character, which exists because s is not empty. A final newline
    // gets the dollar as well: "a" and a newline become "a$n$", and UnescapeSettingText drops the
    // lone dollar at the end.
    if (IsSpace(p[-1])) out.Append('$');
}

// Returns a new string that the caller frees, also when there was nothing to unescape; null stays
// null.
char* UnescapeSettingText(const char* s)
{
    if (s == nullptr) return nullptr;
    if (std::strchr(s, '$') == nullptr) return str::Dup(s);
    Vec<char> out;
    const char* p = s;
    // Drops the dollar in front of shielded white space. This applies at the very start only;
    // further in, a dollar before a blank is kept.
    if (p[0] == '$' && IsSpace(p[1])) ++p;
    for (; *p != 0; ++p) {
        if (*p != '$') {
            out.Append(*p);
            continue;
        }
        char c = p[1];
        // A dollar with nothing after it is the mark that protected trailing white space.
        if (c == 0) break;
        if (c == '$')
            out.Append('$');
        else if (c == 'n')
            out.Append('\n');
        else if (c == 'r')
            out.Append('\r');
        else {
            // An unknown escape keeps both characters, so a handwritten "$5" is read as "$5"; the
            // next write turns it into "$$5", which reads the same.
            out.Append('$');
            out.Append(c);
        }
        ++p;
    }
    return out.TakeData();
}

// ---- writing ----

void SerializeSettingsTree(Vec<char>& out, const KvTreeNode* node, int depth)
{
    if (node == nullptr) return;
    for (size_t i = 0; i < node->items.Size(); ++i) {
        const KvTreeItem& item = node->items[i];
        AppendTabs(out, depth);
        AppendStr(out, item.key);
        if (item.isChild) {
            // For an anonymous block the key is empty and the line holds just the bracket, which
            // reads back as a lone opening.
            AppendStr(out, " [\r\n");
            SerializeSettingsTree(out, item.child, depth + 1);
            AppendTabs(out, depth);
            AppendStr(out, "]\r\n");
        } else {
            AppendStr(out, " = ");
            // The tree holds values as they stood in the text, escapes included. Escaping them
            // here would double each dollar on every rewrite.
            AppendStr(out, item.value);
            AppendStr(out, "\r\n");
        }
    }
}

// Appends the value without its key or line end. False means that the field has no value to write,
// and SerializeStructFields then takes the whole line back.
bool SerializeSettingValue(Vec<char>& out, const void* record, const FieldMetadata* field)
{
    const void* base = FieldAt(const_cast<void*>(record), field);
    switch (field->type) {
    case SettingType::Compact: {
        const StructMetadata* table = NestedTable(field);
        for (size_t i = 0; i < table->fieldCount; ++i) {
            if (i > 0) out.Append(' ');
            // The offsets in the nested table count from the start of the compact field, so base
            // takes the place of the record.
            SerializeSettingValue(out, base, &table->fields[i]);
        }
        return true;
    }
    case SettingType::Bool:
        AppendStr(out, *static_cast<const bool*>(base) ? "true" : "false");
        return true;
    case SettingType::Color: AppendColor(out, *static_cast<const uint32_t*>(base)); return true;
    case SettingType::Float: AppendFloat(out, *static_cast<const float*>(base)); return true;
    case SettingType::Int: AppendInt(out, *static_cast<const int*>(base)); return true;
    case SettingType::String:
    case SettingType::Utf8String: {
        char* utf8 = nullptr;
        const char* s;
        if (field->type == SettingType::String) {
            const WCHAR* w = *static_cast<WCHAR* const*>(base);
            if (w == nullptr) return false;
            utf8 = *w != 0 ? str::ToUtf8(w) : nullptr;
            s = utf8 != nullptr ? utf8 : "";
        } else {
            s = *static_cast<char* const*>(base);
            if (s == nullptr) return false;
        }
        if (NeedsEscaping(s))
            EscapeSettingText(out, s);
        else
            AppendStr(out, s);
        // Null for a Utf8String, whose text belongs to the record, so just the converted copy is
        // released.
        std::free(utf8);
        return true;
    }
    case SettingType::ColorArray:
    case SettingType::FloatArray:
    case SettingType::IntArray: {
        size_t count = 0;
        // The same slot is read as three pointer types, but below just the one that matches the
        // field's type is followed.
        const auto* colors = *static_cast<Vec<uint32_t>* const*>(base);
        const auto* floats = *static_cast<Vec<float>* const*>(base);
        const auto* ints = *static_cast<Vec<int>* const*>(base);
        if (field->type == SettingType::ColorArray)
            count = colors != nullptr ? colors->Size() : 0;
        else if (field->type == SettingType::FloatArray)
            count = floats != nullptr ? floats->Size() : 0;
        else
            count = ints != nullptr ? ints->Size() : 0;
        // An empty array with a default is written without values, or reading it would bring
        // the default back.
        if (count == 0) return field->value != 0;
        if (field->type == SettingType::ColorArray)
            AppendArray<uint32_t>(out, colors, AppendColor);
        else if (field->type == SettingType::FloatArray)
            AppendArray<float>(out, floats, AppendFloat);
        else
            AppendArray<int>(out, ints, AppendInt);
        return true;
    }
    default: return false;
    }
}

// Uses up prevNode: the items of the fields written are removed from it, so it cannot serve as a
// copy of the previous text afterwards. It may be null.
void SerializeStructFields(Vec<char>& out, const StructMetadata* table, const void* record,
                           KvTreeNode* prevNode, int depth)
{
    // Names and fields run in parallel, so name has to advance for each field, comments included.
    // The step is in the loop header so that "continue" performs it too.
    const char* name = table->fieldNames;
    for (size_t i = 0; i < table->fieldCount; ++i, name += std::strlen(name) + 1) {
        const FieldMetadata* field = &table->fields[i];
        const void* base = FieldAt(const_cast<void*>(record), field);
        switch (field->type) {
        // Skips RemoveKey as well, which leaves the block in the previous tree to be written back
        // unchanged at the end.
        case SettingType::Kept: continue;
        case SettingType::Struct:
            AppendTabs(out, depth);
            AppendStr(out, name);
            AppendStr(out, " [\r\n");
            // The nested call writes unknown keys of the old block inside the new one. The old
            // block must therefore still exist here and is removed only after the switch.
            SerializeStructFields(out, NestedTable(field), base,
                                  prevNode != nullptr ? prevNode->FindChild(name) : nullptr,
                                  depth + 1);
            AppendTabs(out, depth);
            AppendStr(out, "]\r\n");
            break;
        case SettingType::Array: {
            AppendTabs(out, depth);
            AppendStr(out, name);
            AppendStr(out, " [\r\n");
            const Vec<void*>* array = *static_cast<Vec<void*>* const*>(base);
            // A null array is written like an empty one, as a block with nothing in it.
            for (size_t j = 0; array != nullptr && j < array->Size(); ++j) {
                AppendTabs(out, depth + 1);
                AppendStr(out, "[\r\n");
                // Elements are not matched with those of the previous text, so unknown keys inside
                // them are not carried over.
                SerializeStructFields(out, NestedTable(field), array->At(j), nullptr, depth + 2);
                AppendTabs(out, depth + 1);
                AppendStr(out, "]\r\n");
            }
            AppendTabs(out, depth);
            AppendStr(out, "]\r\n");
            break;
        }
        case SettingType::Comment:
            AppendTabs(out, depth);
            if (field->value != 0) {
                AppendStr(out, "# ");
                AppendStr(out, DefaultText(field));
            }
            AppendStr(out, "\r\n");
            break;
        default: {
            // Remembers the size so that the indentation and key can be cut off again if there
            // turns out to be no value.
            size_t mark = out.Size();
            AppendTabs(out, depth);
            AppendStr(out, name);
            AppendStr(out, " = ");
            if (SerializeSettingValue(out, record, field))
                AppendStr(out, "\r\n");
            else
                out.RemoveAt(mark, out.Size() - mark);
            break;
        }
        }
        // Also done when the line was taken back, or the old value would be written as an unknown
        // key and return on the next read.
        RemoveKey(prevNode, name, field->type);
    }
    // What remains follows the known fields of this level, at the same indentation.
    SerializeSettingsTree(out, prevNode, depth);
}

char* SerializeSettings(const StructMetadata* table, const void* record, const char* prevText,
                        size_t prevLen, size_t* lenOut)
{
    Vec<char> out;
    AppendStr(out, "\xEF\xBB\xBF");
    // A null prevText gives a null root, and the record is then written without a merge.
    KvTreeParser previous(prevText, prevLen);
    SerializeStructFields(out, table, record, previous.GetRoot(), 0);
    // Read before TakeData gives the buffer away to the caller.
    if (lenOut != nullptr) *lenOut = out.Size();
    return out.TakeData();
}

// ---- reading ----

void* DeserializeSettings(const StructMetadata* table, const KvTreeNode* node, void* record,
                          bool applyDefaults)
{
    if (record == nullptr) {
        // The zeros matter: reading a field first frees the string or array it holds, and null is
        // the one value that can be released before anything was stored. A record passed in must
        // meet the same condition.
        record = std::calloc(1, table->size);
        if (record == nullptr) StopProcess("settings: out of memory");
    }
    const char* name = table->fieldNames;
    for (size_t i = 0; i < table->fieldCount; ++i, name += std::strlen(name) + 1) {
        const FieldMetadata* field = &table->fields[i];
        void* base = FieldAt(record, field);
        switch (field->type) {
        case SettingType::Struct:
        case SettingType::Kept:
            // The nested record lies inside this one and is filled in place, so the result is not
            // needed. A missing block passes a null node, which leads to defaults throughout or,
            // without applyDefaults, leaves the scalar fields as they are.
            DeserializeSettings(NestedTable(field),
                                node != nullptr ? node->FindChild(name) : nullptr, base,
                                applyDefaults);
            break;
        case SettingType::Array: {
            auto*& array = *static_cast<Vec<void*>**>(base);
            KvTreeNode* block = node != nullptr ? node->FindChild(name) : nullptr;
            if (block == nullptr) {
                // Without defaults an existing array is kept. Otherwise the field gets an empty
                // array, so it is not null after reading.
                if (!applyDefaults && array != nullptr) break;
                StructMetadata::FreeArray(array, field);
                array = new Vec<void*>();
                break;
            }
            auto* fresh = new Vec<void*>();
            // Written as one block of anonymous blocks; older files repeat the named block.
            bool anonymous = block->FindChild("") != nullptr;
            // With anonymous blocks the elements are the children of the first block of this name;
            // in the older form they are its siblings in node, that block included.
            const KvTreeNode* holder = anonymous ? block : node;
            const char* key = anonymous ? "" : name;
            size_t next = 0;
            while (KvTreeNode* element = holder->FindChild(key, &next)) {
                // An empty block is an empty array (as written), not one element of defaults.
                if (!anonymous && element->items.IsEmpty()) continue;
                // Elements are new records, so their missing keys take defaults even when
                // applyDefaults is false for the outer record.
                fresh->Append(DeserializeSettings(NestedTable(field), element, nullptr, true));
            }
            StructMetadata::FreeArray(array, field);
            array = fresh;
            break;
        }
        case SettingType::Comment: break;
        default: {
            const char* value = node != nullptr ? node->FindValue(name) : nullptr;
            if (value != nullptr || applyDefaults) ReadSettingValue(base, field, value);
            break;
        }
        }
    }
    return record;
}

// Releases what the fields own but not the record itself, which may lie inside another one.
// Pointers are set to null afterwards, so a second call finds nothing left to free.
void StructMetadata::FreeFields(const StructMetadata* table, void* record)
{
    if (table == nullptr || record == nullptr) return;
    for (size_t i = 0; i < table->fieldCount; ++i) {
        const FieldMetadata* field = &table->fields[i];
        void* base = FieldAt(record, field);
        switch (field->type) {
        case SettingType::Struct:
        case SettingType::Compact:
        case SettingType::Kept: FreeFields(NestedTable(field), base); break;
        case SettingType::Array: {
            auto*& array = *static_cast<Vec<void*>**>(base);
            FreeArray(array, field);
            array = nullptr;
            break;
        }
        case SettingType::String:
        case SettingType::Utf8String: {
            void*& s = *static_cast<void**>(base);
            std::free(s);
            s = nullptr;
            break;
        }
        case SettingType::ColorArray:
        case SettingType::FloatArray:
        case SettingType::IntArray: FreeNumberArray(base, field->type); break;
        default: break;
        }
    }
}

// Frees the contents of an element before its memory, which came from calloc in
// DeserializeSettings and so goes back through free. The pointer is passed by value, so the caller
// has to replace or clear its own copy.
void StructMetadata::FreeArray(Vec<void*>* array, const FieldMetadata* field)
{
    if (array == nullptr) return;
    for (size_t i = 0; i < array->Size(); ++i) {
        FreeFields(NestedTable(field), array->At(i));
        std::free(array->At(i));
    }
    delete array;
}
