// Plain records built from a bracketed-text tree under the control of static field tables.
// Read-only: nothing writes records back as text.
#pragma once

#include "pdf/base/TxtParser.h"

#include <cstdint>

// Field types; the low byte of FieldDesc::type.
enum DescFieldType : uint32_t {
    DescBool = 0,
    DescI16 = 1,
    DescU16 = 2,
    DescI32 = 3,
    DescU32 = 4,
    DescU64 = 5,
    DescFloat = 6,
    DescColor = 7, // alpha << 24 | blue << 16 | green << 8 | red
    DescUtf8String = 8,
    DescWideString = 9,
    DescStruct = 10, // owned pointer to a nested record
    DescArray = 11,  // owned Vec<void*> of nested records
    DescTypeMask = 0xFF,
    DescNoStore = 0x4000, // never read
    DescCompact = 0x8000, // a nested record may also be one value of blank-separated fields
};

struct StructDesc;

struct FieldDesc {
    uint16_t offset;
    uint32_t type;
    // The nested table for DescStruct and DescArray; unused otherwise.
    const StructDesc* nested;
};

struct StructDesc {
    uint16_t size;
    uint16_t nFields;
    const char* fieldNames; // zero-terminated names one after another, in field order
    const FieldDesc* fields;
};

// A new record the caller frees with FreeStruct, or null when the node is null or a field
// cannot be read (an invalid bool, an array field that is not a block, an unknown type).
void* DeserializeStruct(const TextTreeNode* node, const StructDesc* def);
void FreeStruct(void* record, const StructDesc* def);
