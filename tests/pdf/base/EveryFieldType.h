// A record table with a field of every type and flag, for the record reader's tests and fuzzing.
#pragma once

#include "pdf/base/StructDesc.h"

#include <cstddef>
#include <cstdint>

struct Inner {
    int32_t n;
};
// Offsets come from offsetof, so the records must remain plain standard-layout structs.
const FieldDesc kInnerFields[] = {{offsetof(Inner, n), DescI32, nullptr}};
const StructDesc kInnerDesc = {sizeof(Inner), 1, "n\0", kInnerFields};

// inner and compact have the same C++ type and differ only in the flags of their descriptions.
// skipped has a place in the tables too, although it is marked DescNoStore.
struct All {
    bool b;
    int16_t i16;
    uint16_t u16;
    int32_t i32;
    uint32_t u32;
    uint64_t u64;
    float f;
    uint32_t color;
    char* s;
    WCHAR* ws;
    Inner* inner;
    Inner* compact;
    int32_t skipped;
    Vec<void*>* children;
};
// The entries, the count and the names in kAllDesc match by position, so a new field has to be
// added to all three at the same place.
const FieldDesc kAllFields[] = {
    {offsetof(All, b), DescBool, nullptr},
    {offsetof(All, i16), DescI16, nullptr},
    {offsetof(All, u16), DescU16, nullptr},
    {offsetof(All, i32), DescI32, nullptr},
    {offsetof(All, u32), DescU32, nullptr},
    {offsetof(All, u64), DescU64, nullptr},
    {offsetof(All, f), DescFloat, nullptr},
    {offsetof(All, color), DescColor, nullptr},
    {offsetof(All, s), DescUtf8String, nullptr},
    {offsetof(All, ws), DescWideString, nullptr},
    {offsetof(All, inner), DescStruct, &kInnerDesc},
    {offsetof(All, compact), DescStruct | DescCompact, &kInnerDesc},
    {offsetof(All, skipped), DescI32 | DescNoStore, nullptr},
    {offsetof(All, children), DescArray | DescCompact, &kInnerDesc},
};
// The names form one string separated by NULs; the literal's own terminator adds a second NUL
// after the last name.
const StructDesc kAllDesc = {sizeof(All), 14,
                             "b\0i16\0u16\0i32\0u32\0u64\0f\0color\0s\0ws\0inner\0compact\0"
                             "skipped\0children\0",
                             kAllFields};
