/*
 * Checks the growable array, the string list built on it and the pool allocator, mostly by reading
 * their public fields after each step. Two rules recur: an array keeps up to 15 elements in its
 * own inline buffer before it moves to allocated storage, and the slots behind the last element
 * stay zero, which is what terminates strings. The pool hands out rounded pieces from a chain of
 * blocks and releases them together. The last test expects the process to stop on sizes past the
 * limit and on growth that a pool cannot serve.
 */
#include "pdf/base/Vec.h"

#include "pdf/base/StrUtil.h"
#include "tests/pdf/base/HeapText.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Every slot from count up to and including capacity is zero.
template <typename T> void ExpectZeroTail(const Vec<T>& v)
{
    // The bound is inclusive because the storage has one slot more than its capacity, so a full
    // array still ends in a zero. A failed ASSERT leaves only this helper, and the calling test
    // goes on.
    for (size_t i = v.count; i <= v.capacity; ++i) {
        T zero{};
        ASSERT_EQ(0, std::memcmp(&v.items[i], &zero, sizeof(T))) << "slot " << i;
    }
}

TEST(VecTest, GrowthFollowsDoublingAndHint)
{
    struct Row {
        size_t hint;
        size_t appends;
        size_t capacity;
    };
    // Growth takes the larger of twice the capacity and the hint. With no hint, 200 appends pass
    // through 15, 30, 60, 120 and 240; with a hint of 20, the 16th append still gets 30.
    const Row rows[] = {
        {0, 15, 15},    // still inline
        {0, 16, 30},    // first growth doubles
        {0, 31, 60},    // and again
        {256, 16, 256}, // a builder with a hint skips the small steps
        {20, 16, 30},   // a hint below twice the capacity does not slow growth
        {0, 200, 240},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "hint " << row.hint << " appends " << row.appends);
        Vec<int> v(row.hint);
        for (size_t i = 0; i < row.appends; ++i)
            v.Append(static_cast<int>(i + 1));
        EXPECT_EQ(row.appends, v.count);
        EXPECT_EQ(row.capacity, v.capacity);
        EXPECT_EQ(row.capacity == 15, v.items == v.inlineBuf);
        for (size_t i = 0; i < row.appends; ++i)
            ASSERT_EQ(static_cast<int>(i + 1), v[i]);
        ExpectZeroTail(v);
    }
}

TEST(VecTest, StringBuilderIsAlwaysTerminated)
{
    Vec<char> s;
    EXPECT_STREQ("", s.LendData());
    // A length of -1 makes Append measure the text up to its zero; with a null text it adds
    // nothing.
    s.Append("abc", static_cast<size_t>(-1));
    EXPECT_STREQ("abc", s.LendData());
    EXPECT_EQ(0, s.items[3]);
    s.Append(nullptr, static_cast<size_t>(-1));
    EXPECT_EQ(3u, s.count);
    s.AppendFmt("%d-%s", 42, "x");
    s.AppendFmt("%s", "");
    EXPECT_STREQ("abc42-x", s.LendData());
}

TEST(VecTest, ReserveWithinCapacityKeepsStorage)
{
    Vec<int> v;
    for (int i = 0; i < 20; ++i)
        v.Append(i);
    int* before = v.items;
    size_t capacity = v.capacity;
    // The argument is a total and not an addition to the count: 20 elements sit in 30 slots, so
    // asking for 30 moves nothing.
    v.Reserve(capacity);
    v.Reserve(3);
    EXPECT_EQ(before, v.items);
    EXPECT_EQ(capacity, v.capacity);
    Vec<int> inlineVec;
    inlineVec.Reserve(15);
    EXPECT_EQ(inlineVec.inlineBuf, inlineVec.items);
}

TEST(VecTest, InsertGapPastTheEndLeavesZeroes)
{
    Vec<int> v;
    v.Append(7);
    v.Append(8);
    // Index 5 lies past the two elements, so the count becomes 5 + 1 = 6 and slots 2 to 4 read as
    // zero. The returned pointer is written at once, since a later growth may move the storage.
    int* slot = v.InsertGap(5, 1);
    *slot = 9;
    ASSERT_EQ(6u, v.count);
    const int expected[] = {7, 8, 0, 0, 0, 9};
    for (size_t i = 0; i < 6; ++i)
        EXPECT_EQ(expected[i], v[i]) << i;
    ExpectZeroTail(v);

    v.InsertAt(1, 5);
    const int moved[] = {7, 5, 8, 0, 0, 0, 9};
    for (size_t i = 0; i < 7; ++i)
        EXPECT_EQ(moved[i], v[i]) << i;
}

TEST(VecTest, RemovalZeroesVacatedSlots)
{
    Vec<int> v;
    for (int i = 1; i <= 20; ++i)
        v.Append(i);
    v.RemoveAt(18, 2); // the last two only lower the count
    EXPECT_EQ(18u, v.count);
    ExpectZeroTail(v);
    // The values 4 to 18 are left, so 10 sits at index 6; once it is removed, 11 takes that index.
    v.RemoveAt(0, 3);
    EXPECT_EQ(4, v[0]);
    EXPECT_EQ(15u, v.count);
    ExpectZeroTail(v);
    EXPECT_TRUE(v.Remove(10));
    EXPECT_EQ(-1, v.Find(10));
    EXPECT_FALSE(v.Remove(10));
    EXPECT_EQ(14u, v.count);
    EXPECT_EQ(11, v[6]);
    ExpectZeroTail(v);
}

TEST(VecTest, ClearReturnsToInlineBuffer)
{
    Vec<int> v;
    for (int i = 0; i < 40; ++i)
        v.Append(i + 1);
    // Forty elements had moved to allocated storage; Clear goes back to the inline buffer, which
    // must be all zero again.
    v.Clear();
    EXPECT_EQ(0u, v.count);
    EXPECT_EQ(15u, v.capacity);
    EXPECT_EQ(v.inlineBuf, v.items);
    ExpectZeroTail(v);
    v.Append(3);
    EXPECT_EQ(3, v[0]);
}

TEST(VecTest, TakeDataHandsOverTerminatedStorage)
{
    Vec<char> small;
    small.Append("hello", 5);
    // Inline characters cannot be given away, so the caller gets a heap copy that it must free.
    // The array is empty afterwards and can be used again.
    char* data = small.TakeData();
    EXPECT_STREQ("hello", data);
    EXPECT_NE(small.inlineBuf, data);
    std::free(data);
    EXPECT_EQ(0u, small.count);
    EXPECT_STREQ("", small.LendData());
    small.Append("again", 5);
    EXPECT_STREQ("again", small.LendData());

    Vec<char> big;
    std::string text(100, 'z');
    big.Append(text.c_str(), text.size());
    // Storage that is already on the heap changes hands without a copy, hence the same pointer.
    char* heap = big.items;
    char* taken = big.TakeData();
    EXPECT_EQ(heap, taken);
    EXPECT_EQ(text, taken);
    std::free(taken);
    EXPECT_EQ(big.inlineBuf, big.items);
}

TEST(VecTest, ReverseSortCopyAndLoop)
{
    Vec<int> v;
    for (int x : {5, 3, 9, 1, 7})
        v.Append(x);
    v.Reverse();
    EXPECT_EQ(7, v[0]);
    EXPECT_EQ(5, v[4]);
    // The comparator gets pointers to the elements. Subtracting is fine for these small values,
    // but would overflow for ints that lie far apart.
    v.Sort([](const int* a, const int* b) { return *a - *b; });
    for (size_t i = 0; i + 1 < v.count; ++i)
        EXPECT_LT(v[i], v[i + 1]);

    Vec<int> copy(v);
    EXPECT_EQ(v.count, copy.count);
    EXPECT_GE(copy.capacity, v.capacity);
    EXPECT_NE(v.items, copy.items);
    ExpectZeroTail(copy);

    // A body that appends moves the storage; the loop still sees every element once.
    std::vector<int> seen;
    // The value 1 comes first after the sort, so the 40 appends happen during the first pass: 5 +
    // 40 = 45 elements seen. The array tracks the running loop in iterCursor, which is null again
    // at the end.
    for (int x : copy) {
        seen.push_back(x);
        if (x == 1)
            for (int k = 0; k < 40; ++k)
                copy.Append(100 + k);
    }
    EXPECT_EQ(45u, seen.size());
    EXPECT_EQ(nullptr, copy.iterCursor);
}

TEST(WStrListTest, SplitAndJoin)
{
    struct Row {
        const WCHAR* text;
        bool collapse;
        std::vector<std::u16string> parts;
    };
    const Row rows[] = {
        {u"a,,b", false, {u"a", u"", u"b"}}, {u"a,,b", true, {u"a", u"b"}},
        {u"a,", false, {u"a", u""}},         {u"a,", true, {u"a"}},
        {u"whole", false, {u"whole"}},       {u"", true, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "collapse " << row.collapse);
        WStrList list;
        EXPECT_EQ(row.parts.size(), list.Split(row.text, u",", row.collapse));
        ASSERT_EQ(row.parts.size(), list.count);
        for (size_t i = 0; i < row.parts.size(); ++i)
            EXPECT_EQ(row.parts[i], W(list[i]));
        // The slot behind the last string is null, so the array also serves as a null-terminated
        // list of pointers.
        EXPECT_EQ(nullptr, list.items[list.count]);
    }

    WStrList list;
    list.Append(str::Dup(u"a"));
    // A null entry joins as an empty string but keeps its separators, giving "a, , b".
    list.Append(nullptr);
    list.Append(str::Dup(u"b"));
    WCHAR* joined = list.Join(u", ");
    EXPECT_EQ(u"a, , b", W(joined));
    std::free(joined);
    WCHAR* plain = list.Join(nullptr);
    EXPECT_EQ(u"ab", W(plain));
    std::free(plain);
    list.FreeAll();
    EXPECT_EQ(0u, list.count);
}

TEST(PoolAllocatorTest, PiecesAndBlocks)
{
    PoolAllocator pool;
    auto* one = static_cast<BYTE*>(pool.Alloc(1));
    auto* next = static_cast<BYTE*>(pool.Alloc(1));
    EXPECT_EQ(8, next - one); // one byte takes a rounding unit
    ASSERT_NE(nullptr, pool.firstBlock);
    EXPECT_EQ(4096u, pool.firstBlock->dataSize);
    EXPECT_EQ(4096u - 16u, pool.firstBlock->freeSpace);

    PoolAllocator big;
    auto* p = static_cast<BYTE*>(big.Alloc(5000));
    EXPECT_EQ(5000u, big.firstBlock->dataSize);
    EXPECT_EQ(0u, big.firstBlock->freeSpace);
    for (int i = 0; i < 5000; ++i)
        ASSERT_EQ(0, p[i]);

    PoolAllocator two;
    two.Alloc(3000);
    // The first block has 4096 - 3000 = 1096 bytes left, too few for this request, so a second
    // block is chained on.
    two.Alloc(3000);
    ASSERT_NE(nullptr, two.firstBlock->next);
    EXPECT_EQ(1096u, two.firstBlock->freeSpace); // abandoned, not used by the second request
    EXPECT_EQ(two.currBlock, two.firstBlock->next);
    two.Free(nullptr); // does nothing
}

TEST(PoolAllocatorTest, IteratesEqualPiecesAcrossBlocks)
{
    PoolAllocator pool;
    // Set before the first allocation so that pieces lie exactly 32 bytes apart, the step GetNext
    // takes below. 4096 / 32 = 128 pieces per block, so 300 pieces span three blocks.
    pool.allocRounding = 32;
    std::vector<void*> pieces;
    for (int i = 0; i < 300; ++i) { // 128 pieces fill a block
        auto* piece = static_cast<int*>(pool.Alloc(32));
        *piece = i;
        pieces.push_back(piece);
    }
    pool.StartIteration();
    std::vector<void*> walked;
    while (void* piece = pool.GetNext(32))
        walked.push_back(piece);
    EXPECT_EQ(pieces, walked);
    EXPECT_EQ(-1, pool.iterOffset);

    PoolAllocator empty;
    empty.StartIteration();
    EXPECT_EQ(nullptr, empty.GetNext(8));
}

TEST(PoolAllocatorTest, VecOnAPool)
{
    PoolAllocator pool;
    Vec<int>* v = new Vec<int>(0, &pool);
    for (int i = 0; i < 10; ++i)
        v->Append(i);
    // Ten ints still fit inline, so this is a copy in the pool and must not go to std::free. The
    // pool is declared first and outlives the array.
    int* data = v->TakeData(); // a pool piece, released with the pool
    EXPECT_EQ(9, data[9]);
    EXPECT_EQ(0, data[10]);
    delete v;
}

using VecDeathTest = testing::Test;

TEST_F(VecDeathTest, GrowthPastTheLimitStopsTheProcess)
{
    // This style runs the test program afresh for each death check instead of continuing in a
    // forked copy. The pattern is then searched for in what the child wrote to standard error.
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_DEATH(
        {
            Vec<char> v;
            v.Reserve(0x7fffffff);
        },
        "StopProcess: Vec");
    // The sum is 0x80000000, one past the largest signed 32-bit number, though neither argument
    // alone reaches it.
    EXPECT_DEATH(
        {
            Vec<char> v;
            v.InsertGap(0x7ffffff0, 0x10);
        },
        "StopProcess: Vec");
    EXPECT_DEATH(
        {
            PoolAllocator pool;
            pool.Alloc(static_cast<size_t>(-1));
        },
        "StopProcess: pool");
    EXPECT_DEATH(
        {
            // A pool cannot resize: a growing array on it stops the process.
            PoolAllocator pool;
            Vec<int> v(0, &pool);
            for (int i = 0; i < 40; ++i)
                v.Append(i);
        },
        "StopProcess: Allocator::Realloc");
}

} // namespace
