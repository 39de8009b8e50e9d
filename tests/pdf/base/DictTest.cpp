/*
 * Checks the string hashes and the hash map that uses them as keys. Fixed values pin MurmurHash2
 * first; the case-folding hash and the two key policies are then compared with MurmurHash2 over
 * the bytes they should see. The map tests go through Insert and Get and also read the table's
 * counters through map.h, because growth and untouched state don't show in the results of lookups.
 */
#include "pdf/base/Dict.h"

#include "pdf/base/StrHash.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Expected values from an independent rendering of the published 32-bit MurmurHash2 (seed
// 0x1505) in Python, run once when the test was written.
TEST(StrHashTest, MurmurHash2KnownValues)
{
    struct Row {
        std::string bytes;
        UINT hash;
    };
    const Row rows[] = {
        {"", 0x0342CE6C},
        {"a", 0x43505283},
        {"ab", 0xb0d6881b},
        {"abc", 0xb3377ff6},
        {"abcd", 0xc1e5ff86},
        {"\x80", 0x10f3820a},         // a tail byte with the high bit: taken unsigned
        {"\xff\xfe\x80", 0x451e7b87}, // three tail bytes, all high
        {"abcd\xff", 0x4fef9872},     // one block and a high tail byte
        {"Stra\xc3\x9f"
         "e",
         0x48c69a84},
    };
    for (const Row& row : rows) {
        // The subtraction binds tighter than <<, and row is a reference into the array, so this
        // prints the row's index.
        SCOPED_TRACE(testing::Message() << "row " << &row - rows);
        EXPECT_EQ(row.hash, MurmurHash2(row.bytes.data(), row.bytes.size()));
    }
    EXPECT_NE(MurmurHash2("abcx", 4), MurmurHash2("abcy", 4));
}

TEST(StrHashTest, GetStringHashIFoldsAsciiCaseAndNonAscii)
{
    const char kLower[] = "c:\\docs\\readme.htm";
    // The expected hash is taken over the lower-case bytes without the terminator, hence sizeof
    // minus 1.
    EXPECT_EQ(MurmurHash2(kLower, sizeof(kLower) - 1), GetStringHashI(u"C:\\Docs\\ReadMe.HTM"));
    EXPECT_EQ(0x2a8b1f31u, GetStringHashI(u"c:\\DOCS\\readme.htm"));
    // Every character above 127 counts as the byte 128, whatever its case.
    EXPECT_EQ(0xa822be63u, GetStringHashI(u"C:\\Docs\\\u00c4ReadMe.HTM"));
    EXPECT_EQ(GetStringHashI(u"\u00c4"), GetStringHashI(u"\u4e2d"));
    EXPECT_EQ(MurmurHash2("", 0), GetStringHashI(nullptr));
}

TEST(DictTest, KeyPolicies)
{
    dict::WStrKeyHasherComparator& w = dict::g_wstrKeyHasherComparator;
    // The wide policy hashes raw UTF-16 bytes, so two characters count as length 4, and case is
    // kept.
    EXPECT_EQ(MurmurHash2(u"ab", 4), w.Hash(u"ab"));
    EXPECT_EQ(MurmurHash2("", 0), w.Hash(nullptr));
    EXPECT_TRUE(w.Equal(u"ab", u"ab"));
    EXPECT_FALSE(w.Equal(u"ab", u"aB"));
    EXPECT_FALSE(w.Equal(u"ab", u"abc"));
    EXPECT_FALSE(w.Equal(u"ab", nullptr));
    EXPECT_TRUE(w.Equal(nullptr, nullptr));

    dict::StrKeyHasherComparator n;
    EXPECT_EQ(MurmurHash2("ab", 2), n.Hash("ab"));
    EXPECT_TRUE(n.Equal("ab", "ab"));
    EXPECT_FALSE(n.Equal("ab", "AB"));
    EXPECT_FALSE(n.Equal(nullptr, "a"));
}

TEST(DictTest, InsertKeepsFirstValueAndCaseMatters)
{
    dict::WStrIntMap map;
    int existing = -1;
    // The out value is written only when the key is already present: existing stays -1 here and
    // becomes 1, the stored value, when 3 is refused below.
    EXPECT_TRUE(map.Insert(u"index.html", 1, &existing));
    EXPECT_EQ(-1, existing);
    EXPECT_TRUE(map.Insert(u"INDEX.html", 2, nullptr));
    EXPECT_FALSE(map.Insert(u"index.html", 3, &existing));
    EXPECT_EQ(1, existing);
    EXPECT_FALSE(map.Insert(u"index.html", 4, nullptr));
    int val = 0;
    ASSERT_TRUE(map.Get(u"INDEX.html", &val));
    EXPECT_EQ(2, val);
    EXPECT_EQ(2u, map.h->nUsed);
}

TEST(DictTest, GrowsAtOneAndAHalfAndFindsEveryKey)
{
    dict::WStrIntMap map(7);
    // A requested size of 7 still gives 16384 entries. The table doubles at one and a half keys
    // per entry, 16384 * 1.5 = 24576, so the last of the kKeys inserts is the one that grows it.
    EXPECT_EQ(16384u, map.h->nEntries);
    constexpr int kKeys = 24576;
    // All keys are built before the first insert, so the vector no longer reallocates and the
    // c_str() pointers stay valid while the map is in use.
    std::vector<std::u16string> keys;
    for (int i = 0; i < kKeys; ++i) {
        std::string k = "page" + std::to_string(i) + ".htm";
        keys.emplace_back(k.begin(), k.end());
    }
    for (int i = 0; i < kKeys; ++i) {
        if (i == kKeys - 1) {
            EXPECT_EQ(0u, map.h->nResizes);
        }
        ASSERT_TRUE(map.Insert(keys[i].c_str(), i, nullptr));
    }
    EXPECT_EQ(32768u, map.h->nEntries);
    EXPECT_EQ(1u, map.h->nResizes);
    for (int i = 0; i < kKeys; ++i) {
        int val = -1;
        ASSERT_TRUE(map.Get(keys[i].c_str(), &val)) << i;
        EXPECT_EQ(i, val);
    }
}

TEST(DictTest, LookupWithoutAllocatorChangesNothing)
{
    dict::WStrIntMap map;
    map.Insert(u"a", 1, nullptr);
    size_t used = map.h->nUsed, collisions = map.h->nCollisions;
    // Starts as true so that the check below proves the call wrote false.
    bool inserted = true;
    EXPECT_EQ(nullptr, map.h->FindOrInsert(u"missing", nullptr, &inserted));
    EXPECT_FALSE(inserted);
    EXPECT_EQ(used, map.h->nUsed);
    EXPECT_EQ(collisions, map.h->nCollisions);
    // Without an allocator a key that is present is still found; only the insertion is ruled out.
    EXPECT_NE(nullptr, map.h->FindOrInsert(u"a", nullptr, &inserted));
}

} // namespace
