// The class library of in-process servers: objects built from a per-class interface table,
// reference counting, aggregation, class factories, the module lock that DllCanUnloadNow
// answers from, and the shared library's load and unload as DllMain.
//
// It is compiled into each server (everything here is inline and hidden), so each module has
// its own lock count, as each Windows module has its own.
//
//   class CThing : public zelvane::com::ComObjectRoot, public IThing, public IObjectSafety {
//   public:
//       static constexpr bool kAggregatable = true;
//       static const zelvane::com::InterfaceEntry* Interfaces()
//       {
//           static const zelvane::com::InterfaceEntry table[] = {
//               zelvane::com::Entry<CThing, IThing>(IID_IThing),
//               zelvane::com::Entry<CThing, IThing, IDispatch>(IID_IDispatch),
//               zelvane::com::Entry<CThing, IObjectSafety>(IID_IObjectSafety), {}};
//           return table;
//       }
//       ...
//   };
//   static const zelvane::com::ClassEntry kClasses[] = {zelvane::com::Class<CThing>(CLSID_Thing)};
//   extern "C" HRESULT DllGetClassObject(REFCLSID c, REFIID i, LPVOID* p)
//   { return zelvane::com::GetClassObject(kClasses, c, i, p); }
#pragma once

#include "platform/com/ComApi.h"
#include "platform/loader/LibLoader.h"

#include <atomic>
#include <cstddef>
#include <new>
#include <utility>

// Every module has its own copy of what follows; none may bind to another module's.
#pragma GCC visibility push(hidden)

namespace zelvane::com {

// --- The module ----------------------------------------------------------------------------

[[gnu::visibility("hidden")]] inline std::atomic<LONG> g_moduleLocks{0};

[[gnu::visibility("hidden")]] inline void LockModule()
{
    ++g_moduleLocks;
}
[[gnu::visibility("hidden")]] inline void UnlockModule()
{
    --g_moduleLocks;
}
// What the module's DllCanUnloadNow answers: S_OK when no object, class object or server lock
// of this module is alive.
[[gnu::visibility("hidden")]] inline HRESULT CanUnloadModule()
{
    return g_moduleLocks.load() == 0 ? S_OK : S_FALSE;
}

// --- Interface tables ----------------------------------------------------------------------

// One row of a class's interface table: the IID and how to reach that interface from the
// object. The table ends with an empty row; its first row also answers IID_IUnknown.
struct InterfaceEntry {
    const IID* iid = nullptr;
    IUnknown* (*cast)(void* self) = nullptr;
};

// Itf is reached through Via when it is an ambiguous base (IDispatch behind two duals).
template <class T, class Itf, class Via = Itf> constexpr InterfaceEntry Entry(const IID& iid)
{
    return {&iid, [](void* self) -> IUnknown* {
                return static_cast<Itf*>(static_cast<Via*>(static_cast<T*>(self)));
            }};
}

[[gnu::visibility("hidden")]] inline HRESULT QueryTable(void* self, const InterfaceEntry* table,
                                                        REFIID riid, void** ppv)
{
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (table == nullptr || table[0].iid == nullptr) return E_NOINTERFACE;
    for (const InterfaceEntry* e = table; e->iid != nullptr; ++e) {
        if (*e->iid == riid || (e == table && riid == IID_IUnknown)) {
            IUnknown* p = e->cast(self);
            p->AddRef();
            *ppv = p;
            return S_OK;
        }
    }
    return E_NOINTERFACE;
}

// The base of every object class: its count and, when it is aggregated, its outer unknown.
// FinalConstruct runs after construction (a failure ends the object), FinalRelease before
// destruction.
class ComObjectRoot {
public:
    HRESULT FinalConstruct() { return S_OK; }
    void FinalRelease() {}
    // The controlling unknown: the outer object's when aggregated, else the object's own.
    IUnknown* ControllingUnknown() const { return m_outer; }

protected:
    ComObjectRoot() = default;
    ComObjectRoot(const ComObjectRoot&) = delete;
    ComObjectRoot& operator=(const ComObjectRoot&) = delete;

    std::atomic<ULONG> m_refs{0};
    IUnknown* m_outer = nullptr;
};

// A stand-alone object: it is its own identity and is freed by its last Release.
template <class T> class ComObject final : public T {
public:
    ComObject()
    {
        this->m_outer = static_cast<IUnknown*>(this->Interfaces()[0].cast(static_cast<T*>(this)));
        LockModule();
    }
    ~ComObject()
    {
        T::FinalRelease();
        UnlockModule();
    }
    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        return QueryTable(static_cast<T*>(this), T::Interfaces(), riid, ppv);
    }
    ULONG AddRef() override { return ++this->m_refs; }
    ULONG Release() override
    {
        const ULONG left = --this->m_refs;
        if (left == 0) delete this;
        return left;
    }

    // A new object holding one reference, constructed; null when memory runs out or
    // FinalConstruct failed (with its result).
    static HRESULT Create(ComObject** ppObject)
    {
        *ppObject = nullptr;
        auto* p = new (std::nothrow) ComObject;
        if (p == nullptr) return E_OUTOFMEMORY;
        p->AddRef();
        HRESULT hr = p->FinalConstruct();
        if (FAILED(hr)) {
            p->Release();
            return hr;
        }
        *ppObject = p;
        return S_OK;
    }
};

// The object inside an aggregate: its interfaces speak for the outer object.
template <class T> class ComContainedObject final : public T {
public:
    explicit ComContainedObject(IUnknown* pOuter) { this->m_outer = pOuter; }
    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        return this->m_outer->QueryInterface(riid, ppv);
    }
    ULONG AddRef() override { return this->m_outer->AddRef(); }
    ULONG Release() override { return this->m_outer->Release(); }
};

// The inner (non-delegating) unknown of an aggregated object: the outer object holds it and
// asks it for the inner interfaces.
template <class T> class ComAggObject final : public IUnknown {
public:
    explicit ComAggObject(IUnknown* pOuter) : m_contained(pOuter) { LockModule(); }
    ~ComAggObject()
    {
        m_contained.FinalRelease();
        UnlockModule();
    }
    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        if (ppv == nullptr) return E_POINTER;
        if (riid == IID_IUnknown) {
            *ppv = static_cast<IUnknown*>(this);
            AddRef();
            return S_OK;
        }
        return QueryTable(static_cast<T*>(&m_contained), T::Interfaces(), riid, ppv);
    }
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override
    {
        const ULONG left = --m_refs;
        if (left == 0) delete this;
        return left;
    }
    T& Object() { return m_contained; }

private:
    std::atomic<ULONG> m_refs{0};
    ComContainedObject<T> m_contained;
};

// --- Class factories -----------------------------------------------------------------------

template <class T> HRESULT CreateInstanceOf(IUnknown* pUnkOuter, REFIID riid, void** ppv)
{
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (pUnkOuter != nullptr) {
        // An aggregate is always asked for its inner unknown first.
        if (!T::kAggregatable || riid != IID_IUnknown) return CLASS_E_NOAGGREGATION;
        auto* p = new (std::nothrow) ComAggObject<T>(pUnkOuter);
        if (p == nullptr) return E_OUTOFMEMORY;
        p->AddRef();
        HRESULT hr = p->Object().FinalConstruct();
        if (SUCCEEDED(hr)) hr = p->QueryInterface(riid, ppv);
        p->Release();
        return hr;
    }
    ComObject<T>* p = nullptr;
    HRESULT hr = ComObject<T>::Create(&p);
    if (FAILED(hr)) return hr;
    hr = p->QueryInterface(riid, ppv);
    p->Release();
    return hr;
}

// A class object lives while someone holds it, and holds the module while it lives.
template <class T> class ClassFactory : public ComObjectRoot, public IClassFactory {
public:
    static const InterfaceEntry* Interfaces()
    {
        static const InterfaceEntry table[] = {
            Entry<ClassFactory, IClassFactory>(IID_IClassFactory), {}};
        return table;
    }
    HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) override
    {
        return CreateInstanceOf<T>(pUnkOuter, riid, ppvObject);
    }
    HRESULT LockServer(BOOL fLock) override
    {
        if (fLock)
            LockModule();
        else
            UnlockModule();
        return S_OK;
    }
};

// One class of the module's class table.
struct ClassEntry {
    const CLSID* clsid;
    HRESULT (*getClassObject)(REFIID riid, void** ppv);
};

template <class T> constexpr ClassEntry Class(const CLSID& clsid)
{
    return {&clsid, [](REFIID riid, void** ppv) -> HRESULT {
                ComObject<ClassFactory<T>>* p = nullptr;
                HRESULT hr = ComObject<ClassFactory<T>>::Create(&p);
                if (FAILED(hr)) return hr;
                hr = p->QueryInterface(riid, ppv);
                p->Release();
                return hr;
            }};
}

// What the module's DllGetClassObject answers.
template <size_t N>
HRESULT GetClassObject(const ClassEntry (&classes)[N], REFCLSID rclsid, REFIID riid, void** ppv)
{
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    for (const ClassEntry& c : classes)
        if (*c.clsid == rclsid) return c.getClassObject(riid, ppv);
    return CLASS_E_CLASSNOTAVAILABLE;
}

// Holds one interface pointer and releases it.
template <class I> class ComPtr {
public:
    ComPtr() = default;
    explicit ComPtr(I* p) : m_p(p) {}
    ComPtr(const ComPtr& other) : m_p(other.m_p)
    {
        if (m_p != nullptr) m_p->AddRef();
    }
    ComPtr& operator=(ComPtr other)
    {
        std::swap(m_p, other.m_p);
        return *this;
    }
    ~ComPtr()
    {
        if (m_p != nullptr) m_p->Release();
    }
    I* operator->() const { return m_p; }
    I* Get() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }
    // The address to receive a new pointer; the old one is released first.
    I** Put()
    {
        *this = ComPtr();
        return &m_p;
    }
    void** PutVoid() { return reinterpret_cast<void**>(Put()); }
    I* Detach()
    {
        I* p = m_p;
        m_p = nullptr;
        return p;
    }

private:
    I* m_p = nullptr;
};

} // namespace zelvane::com

#pragma GCC visibility pop

// DllMain reasons.
inline constexpr DWORD DLL_PROCESS_DETACH = 0;
inline constexpr DWORD DLL_PROCESS_ATTACH = 1;
inline constexpr DWORD DLL_THREAD_ATTACH = 2;
inline constexpr DWORD DLL_THREAD_DETACH = 3;

// Makes the module's DllMain run when the shared library is loaded (DLL_PROCESS_ATTACH, with the
// module's own handle) and unloaded (DLL_PROCESS_DETACH). The loader cannot refuse a library
// that is already mapped: a FALSE from attach is traced by the module itself.
#define ZELVANE_DLL_ENTRY(fn)                                                                      \
    [[gnu::constructor]] static void ZelvaneDllAttach()                                            \
    {                                                                                              \
        (void)fn(ZelvaneThisModule(), DLL_PROCESS_ATTACH, nullptr);                                \
    }                                                                                              \
    [[gnu::destructor]] static void ZelvaneDllDetach()                                             \
    {                                                                                              \
        (void)fn(ZelvaneThisModule(), DLL_PROCESS_DETACH, nullptr);                                \
    }
