// The settings text: nested "key = value" lines and bracketed blocks, parsed in place into a
// tree, and records described by field tables written to and read from that text. Keys the
// tables do not name survive a rewrite at the level where they stood.
#pragma once

#include "pdf/base/Vec.h"
#include "platform/core/WinTypes.h"

#include <cstddef>
#include <cstdint>

class KvTreeNode;

struct KvTreeItem {
    char* key;
    union {
        char* value;
        KvTreeNode* child;
    };
    bool isChild;
};

class KvTreeNode {
public:
    KvTreeNode() = default;
    ~KvTreeNode();
    KvTreeNode(const KvTreeNode&) = delete;
    KvTreeNode& operator=(const KvTreeNode&) = delete;

    // The next value (or child) at or after *resume whose key equals key ignoring ASCII case;
    // *resume then points past it, so repeated calls enumerate one key.
    char* FindValue(const char* key, size_t* resume = nullptr) const;
    KvTreeNode* FindChild(const char* key, size_t* resume = nullptr) const;
    // The caller frees a child the item holds first.
    void RemoveAt(size_t index);

    Vec<KvTreeItem> items;
};

class KvTreeParser {
public:
    // Blocks nested deeper than this are skipped whole: files travel with documents, and a
    // crafted one must not exhaust the stack.
    static constexpr int kMaxDepth = 100;

    // A null text gives no tree; any other text gives one, however malformed.
    explicit KvTreeParser(const char* text, size_t len = static_cast<size_t>(-1));
    ~KvTreeParser();
    KvTreeParser(const KvTreeParser&) = delete;
    KvTreeParser& operator=(const KvTreeParser&) = delete;

    KvTreeNode* GetRoot() const { return root; }

    char* data = nullptr;
    KvTreeNode* root = nullptr;

private:
    KvTreeNode* ParseNode(char*& cursor, bool isTopLevel, int depth);
};

// Field type codes of a settings table.
enum class SettingType : int {
    Struct = 0,
    Array = 1,
    Compact = 2,
    Bool = 3,
    Color = 4,
    Float = 5,
    Int = 6,
    String = 7,
    Utf8String = 8,
    ColorArray = 9,
    FloatArray = 10,
    IntArray = 11,
    Comment = 12,
    Kept = 13, // read like Struct, written back from the previous text only
};

struct StructMetadata;

struct FieldMetadata {
    size_t offset;
    SettingType type;
    // The default for scalars, the default text for strings, floats and number arrays, the
    // nested table for types 0, 1, 2 and 13, the comment text for type 12.
    intptr_t value;
};

struct StructMetadata {
    uint16_t size;
    uint16_t fieldCount;
    const FieldMetadata* fields;
    // The names one after another, each zero-terminated; comments have the empty name.
    const char* fieldNames;

    static void FreeFields(const StructMetadata* table, void* record);
    static void FreeArray(Vec<void*>* array, const FieldMetadata* field);
};

// An optional "-", then decimal digits up to the first other character; 0 without digits or
// outside the int range (which includes -2147483648).
int ParseInt(const char* text);

bool NeedsEscaping(const char* s);
void EscapeSettingText(Vec<char>& out, const char* s);
char* UnescapeSettingText(const char* s);

void SerializeSettingsTree(Vec<char>& out, const KvTreeNode* node, int depth);
bool SerializeSettingValue(Vec<char>& out, const void* record, const FieldMetadata* field);
void SerializeStructFields(Vec<char>& out, const StructMetadata* table, const void* record,
                           KvTreeNode* prevNode, int depth);

// The whole text (UTF-8 with its byte-order mark) of the record, merged with the keys of the
// previous text that the table does not name. A new heap string; its length goes to *lenOut.
char* SerializeSettings(const StructMetadata* table, const void* record, const char* prevText,
                        size_t prevLen, size_t* lenOut);
// Fills the record (a new zero-filled one when null) from the node; without applyDefaults a
// missing key leaves its field as it is.
void* DeserializeSettings(const StructMetadata* table, const KvTreeNode* node, void* record,
                          bool applyDefaults);
