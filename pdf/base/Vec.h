// The viewer's growable array. Its storage always holds a zeroed element after the last one,
// so a Vec<char> or Vec<WCHAR> is a terminated string and a Vec<T*> a null-terminated array at
// any moment. Elements are raw values: they are moved as bytes, never constructed or destroyed.
#pragma once

#include "pdf/base/BaseUtil.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <type_traits>

template <typename T> class Vec {
    static_assert(std::is_trivially_copyable_v<T>, "Vec moves its elements as bytes");

public:
    static constexpr size_t kInlineCount = 16;
    static constexpr size_t kInlineCapacity = kInlineCount - 1;
    // Element count (capacity + 1) past which growth stops the process.
    static constexpr size_t kMaxElements = 0x7fffffff;

    size_t count = 0;
    size_t capacity = kInlineCapacity;
    size_t capacityHint = 0;
    T* items;
    T inlineBuf[kInlineCount];
    Allocator* allocator = nullptr;
    T* iterCursor = nullptr;

    explicit Vec(size_t hint = 0, Allocator* pAllocator = nullptr)
        : capacityHint(hint), items(inlineBuf), allocator(pAllocator)
    {
        ZeroInline();
    }

    // Makes room for the source's capacity, then copies its elements; the rest stays zero.
    Vec(const Vec& other) : capacityHint(other.capacityHint), items(inlineBuf)
    {
        ZeroInline();
        CopyFrom(other);
    }
    Vec& operator=(const Vec& other)
    {
        if (this != &other) CopyFrom(other);
        return *this;
    }

    virtual ~Vec() { ReleaseHeap(); }

    size_t Size() const { return count; }
    bool IsEmpty() const { return count == 0; }
    T* LendData() const { return items; }
    T& At(size_t i) const { return items[i]; }
    T& operator[](size_t i) const { return items[i]; }
    T& Last() const { return items[count - 1]; }

    void Reserve(size_t n)
    {
        if (capacity >= n) return;
        size_t newCapacity = std::max({capacity * 2, n, capacityHint});
        if (newCapacity >= kMaxElements) StopProcess("Vec: more than 0x7fffffff elements");
        size_t elements = newCapacity + 1;
        if (elements > std::numeric_limits<size_t>::max() / sizeof(T))
            StopProcess("Vec: storage size overflows");
        size_t cb = elements * sizeof(T);
        T* newItems;
        if (items == inlineBuf) {
            newItems = static_cast<T*>(AllocWith(allocator, cb));
            if (newItems != nullptr) std::memcpy(newItems, inlineBuf, count * sizeof(T));
        } else {
            newItems = static_cast<T*>(ReallocWith(allocator, items, cb));
        }
        if (newItems == nullptr) StopProcess("Vec: out of memory");
        std::memset(static_cast<void*>(newItems + count), 0, (elements - count) * sizeof(T));
        items = newItems;
        capacity = newCapacity;
    }

    // Opens n slots at i and returns the first. Past the end the slots in between are zero.
    T* InsertGap(size_t i, size_t n)
    {
        size_t newCount = std::max(i, count);
        if (n > kMaxElements || newCount > kMaxElements - n)
            StopProcess("Vec: more than 0x7fffffff elements");
        newCount += n;
        Reserve(newCount);
        if (i < count)
            std::memmove(static_cast<void*>(items + i + n), items + i, (count - i) * sizeof(T));
        count = newCount;
        return items + i;
    }

    void InsertAt(size_t i, const T& el) { *InsertGap(i, 1) = el; }
    void Append(const T& el) { *InsertGap(count, 1) = el; }
    // n == size_t(-1): up to the zero element; a null source then appends nothing.
    void Append(const T* src, size_t n)
    {
        if (n == static_cast<size_t>(-1)) {
            if (src == nullptr) return;
            n = 0;
            while (src[n] != T{})
                ++n;
        }
        if (n == 0) return;
        std::memcpy(static_cast<void*>(InsertGap(count, n)), src, n * sizeof(T));
    }
    // Formats printf-style (the narrow or the wide conventions) and appends the text.
    void AppendFmt(const T* fmt, ...);

    void RemoveAt(size_t i, size_t n = 1)
    {
        if (i >= count) return;
        n = std::min(n, count - i);
        if (i + n < count)
            std::memmove(static_cast<void*>(items + i), items + i + n, (count - i - n) * sizeof(T));
        count -= n;
        std::memset(static_cast<void*>(items + count), 0, n * sizeof(T));
    }

    int Find(const T& el) const
    {
        for (size_t i = 0; i < count; ++i)
            if (std::memcmp(&items[i], &el, sizeof(T)) == 0) return static_cast<int>(i);
        return -1;
    }

    bool Remove(const T& el)
    {
        int i = Find(el);
        if (i < 0) return false;
        RemoveAt(static_cast<size_t>(i), 1);
        return true;
    }

    void Clear()
    {
        ReleaseHeap();
        count = 0;
        capacity = kInlineCapacity;
        items = inlineBuf;
        ZeroInline();
    }

    // Hands the terminated storage to the caller (release it through the same allocator).
    T* TakeData()
    {
        T* data = items;
        if (items == inlineBuf) {
            data = static_cast<T*>(AllocWith(allocator, (count + 1) * sizeof(T)));
            if (data == nullptr) StopProcess("Vec: out of memory");
            std::memcpy(static_cast<void*>(data), inlineBuf, (count + 1) * sizeof(T));
        }
        count = 0;
        capacity = kInlineCapacity;
        items = inlineBuf;
        ZeroInline();
        return data;
    }

    // The name the frame's callers know TakeData by.
    T* StealData() { return TakeData(); }

    void Reverse() { std::reverse(items, items + count); }

    // A C comparison (negative, zero, positive), as qsort takes.
    void Sort(int (*cmp)(const T*, const T*))
    {
        std::stable_sort(items, items + count,
                         [cmp](const T& a, const T& b) { return cmp(&a, &b) < 0; });
    }

    // Element loop. The cursor is re-derived from items and count at every step, so a body
    // that appends (and so moves the storage) neither reads freed memory nor misses elements.
    class Iterator {
    public:
        Iterator(Vec* v, size_t i) : m_vec(v), m_index(i) { Sync(); }
        T& operator*() const { return m_vec->items[m_index]; }
        Iterator& operator++()
        {
            ++m_index;
            Sync();
            return *this;
        }
        bool operator!=(const Iterator&) const { return m_index < m_vec->count; }

    private:
        void Sync()
        {
            m_vec->iterCursor = m_index < m_vec->count ? m_vec->items + m_index : nullptr;
        }
        Vec* m_vec;
        size_t m_index;
    };
    Iterator begin() { return Iterator(this, 0); }
    Iterator end() { return Iterator(this, count); }

protected:
    void ZeroInline() { std::memset(static_cast<void*>(inlineBuf), 0, sizeof inlineBuf); }
    void ReleaseHeap()
    {
        if (items != inlineBuf) FreeWith(allocator, items);
    }
    void CopyFrom(const Vec& other)
    {
        Clear();
        Reserve(other.capacity);
        if (other.count > 0)
            std::memcpy(static_cast<void*>(items), other.items, other.count * sizeof(T));
        count = other.count;
    }
};

// A list of heap wide strings that it owns (allocated and freed with the C run-time heap).
class WStrList : public Vec<WCHAR*> {
public:
    WStrList() = default;
    ~WStrList() override;
    WStrList(const WStrList&) = delete;
    WStrList& operator=(const WStrList&) = delete;

    void FreeAll();
    // Appends the pieces of text between occurrences of separator (empty ones are left out
    // with collapse); returns how many were appended.
    size_t Split(const WCHAR* text, const WCHAR* separator, bool collapse = false);
    // A new string: the elements with separator between them; a null element still gets its
    // separators.
    WCHAR* Join(const WCHAR* separator = nullptr) const;
};
