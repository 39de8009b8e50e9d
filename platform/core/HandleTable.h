// Handles that name an object only while it lives. A handle is its kind, a slot and the slot's
// generation; closing an object moves its slot on a generation, so a handle kept past the close
// names nothing, even after the slot holds a new object. The address of the object is never the
// handle: a freed object's memory is soon another's, and a stale handle would name that one.
//
// One table per kind of object, each kind with its own number, so that handles of two kinds
// never coincide and a call that meets a handle of another kind can tell. Not locked: each owner
// keeps its table under the lock that already guards its objects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

// The kinds: one number each, never reused.
enum class HandleKind : uint32_t {
    File = 1,
    Search,
    SyncObject,
    Mutex,
    Transaction,
    Icon,
    GdiObject,
    ImageList,
};

template <typename V> class HandleTable {
public:
    explicit HandleTable(HandleKind kind) : m_kind(static_cast<uint64_t>(kind)) {}

    // The handle of a new entry, null when the table is full; slots are reused oldest-freed
    // first, so a stale handle meets its own slot again as late as can be.
    void* Add(V value)
    {
        uint32_t index;
        if (!m_free.empty()) {
            index = m_free.front();
            m_free.pop_front();
        } else {
            if (m_slots.size() >= kIndexMask) return nullptr;
            index = static_cast<uint32_t>(m_slots.size());
            m_slots.emplace_back();
        }
        Slot& slot = m_slots[index];
        slot.value = std::move(value);
        slot.used = true;
        return Encode(index, slot.generation);
    }

    // The entry a handle names, or null for a handle that is stale, of another kind or none.
    V* Find(const void* handle)
    {
        Slot* slot = SlotOf(handle);
        return slot != nullptr ? &slot->value : nullptr;
    }

    // Ends the entry a handle names: true and its value in *out (when given), or false for a
    // handle that names nothing here.
    bool Remove(const void* handle, V* out = nullptr)
    {
        Slot* slot = SlotOf(handle);
        if (slot == nullptr) return false;
        if (out != nullptr) *out = std::move(slot->value);
        slot->value = V{};
        slot->used = false;
        slot->generation = (slot->generation + 1) & kGenerationMask;
        m_free.push_back(static_cast<uint32_t>(slot - m_slots.data()));
        return true;
    }

    // f(handle, value) for every live entry.
    template <typename F> void ForEach(F&& f)
    {
        for (size_t i = 0; i < m_slots.size(); ++i)
            if (m_slots[i].used)
                f(Encode(static_cast<uint32_t>(i), m_slots[i].generation), m_slots[i].value);
    }

private:
    // Kind in bits 48-62, generation in 24-47, slot + 1 in 2-23: never null, never
    // INVALID_HANDLE_VALUE, never a resource number, and a multiple of four as handles are.
    static constexpr uint64_t kGenerationMask = 0xFFFFFF;
    static constexpr uint64_t kIndexMask = 0x3FFFFF;

    struct Slot {
        V value{};
        uint32_t generation = 0;
        bool used = false;
    };

    void* Encode(uint32_t index, uint32_t generation) const
    {
        const uint64_t v = (m_kind << 48) | (static_cast<uint64_t>(generation) << 24) |
                           ((static_cast<uint64_t>(index) + 1) << 2);
        return reinterpret_cast<void*>(static_cast<uintptr_t>(v));
    }

    Slot* SlotOf(const void* handle)
    {
        const auto v = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle));
        if ((v >> 48) != m_kind || (v & 3) != 0) return nullptr;
        const uint64_t index = (v >> 2) & kIndexMask;
        if (index == 0 || index > m_slots.size()) return nullptr;
        Slot& slot = m_slots[index - 1];
        if (!slot.used || slot.generation != ((v >> 24) & kGenerationMask)) return nullptr;
        return &slot;
    }

    uint64_t m_kind;
    std::vector<Slot> m_slots;
    std::deque<uint32_t> m_free;
};
