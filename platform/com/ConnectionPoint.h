// Events of in-process objects: a connection point per outgoing interface, the container
// interface that finds them, and the object safety options a control declares. Part of the
// class library compiled into each server (see ComObject.h).
#pragma once

#include "platform/com/ComObject.h"

#include <vector>

#pragma GCC visibility push(hidden)

namespace zelvane::com {

// A snapshot of a connection point's sinks, each held for the enumerator's life.
class ConnectionEnumerator : public ComObjectRoot, public IEnumConnections {
public:
    static constexpr bool kAggregatable = false;
    static const InterfaceEntry* Interfaces()
    {
        static const InterfaceEntry table[] = {
            Entry<ConnectionEnumerator, IEnumConnections>(IID_IEnumConnections), {}};
        return table;
    }
    void FinalRelease()
    {
        for (CONNECTDATA& c : m_connections)
            c.pUnk->Release();
        m_connections.clear();
    }
    // Takes a reference on each sink.
    void Assign(const std::vector<CONNECTDATA>& connections, size_t position)
    {
        m_connections = connections;
        for (CONNECTDATA& c : m_connections)
            c.pUnk->AddRef();
        m_position = position;
    }
    HRESULT Next(ULONG cConnections, CONNECTDATA* rgcd, ULONG* pcFetched) override
    {
        if (rgcd == nullptr || (pcFetched == nullptr && cConnections != 1)) return E_POINTER;
        ULONG fetched = 0;
        for (; fetched < cConnections && m_position < m_connections.size(); ++fetched) {
            rgcd[fetched] = m_connections[m_position++];
            rgcd[fetched].pUnk->AddRef();
        }
        if (pcFetched != nullptr) *pcFetched = fetched;
        return fetched == cConnections ? S_OK : S_FALSE;
    }
    HRESULT Skip(ULONG cConnections) override
    {
        const size_t left = m_connections.size() - m_position;
        m_position += cConnections < left ? cConnections : left;
        return cConnections <= left ? S_OK : S_FALSE;
    }
    HRESULT Reset() override
    {
        m_position = 0;
        return S_OK;
    }
    HRESULT Clone(IEnumConnections** ppEnum) override;

private:
    std::vector<CONNECTDATA> m_connections;
    size_t m_position = 0;
};

inline HRESULT MakeConnectionEnumerator(const std::vector<CONNECTDATA>& connections,
                                        size_t position, IEnumConnections** ppEnum)
{
    if (ppEnum == nullptr) return E_POINTER;
    *ppEnum = nullptr;
    ComObject<ConnectionEnumerator>* p = nullptr;
    HRESULT hr = ComObject<ConnectionEnumerator>::Create(&p);
    if (FAILED(hr)) return hr;
    p->Assign(connections, position);
    *ppEnum = p; // hands over Create's reference
    return S_OK;
}

inline HRESULT ConnectionEnumerator::Clone(IEnumConnections** ppEnum)
{
    return MakeConnectionEnumerator(m_connections, m_position, ppEnum);
}

// The sinks of one outgoing dispatch interface. It lives inside its object and shares the
// object's reference count. Unadvise leaves an empty entry, so the cookies of the other sinks
// and an event being fired meanwhile keep their places.
class ConnectionPoint final : public IConnectionPoint {
public:
    ConnectionPoint(IConnectionPointContainer* pContainer, const IID& iid)
        : m_container(pContainer), m_iid(iid)
    {
    }
    ~ConnectionPoint()
    {
        for (IUnknown* p : m_sinks)
            if (p != nullptr) p->Release();
    }
    ConnectionPoint(const ConnectionPoint&) = delete;
    ConnectionPoint& operator=(const ConnectionPoint&) = delete;

    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        if (ppv == nullptr) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IConnectionPoint) {
            *ppv = static_cast<IConnectionPoint*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return m_container->AddRef(); }
    ULONG Release() override { return m_container->Release(); }

    HRESULT GetConnectionInterface(IID* pIID) override
    {
        if (pIID == nullptr) return E_POINTER;
        *pIID = m_iid;
        return S_OK;
    }
    HRESULT GetConnectionPointContainer(IConnectionPointContainer** ppCPC) override
    {
        if (ppCPC == nullptr) return E_POINTER;
        m_container->AddRef();
        *ppCPC = m_container;
        return S_OK;
    }
    HRESULT Advise(IUnknown* pUnkSink, DWORD* pdwCookie) override
    {
        if (pdwCookie == nullptr) return E_POINTER;
        *pdwCookie = 0;
        if (pUnkSink == nullptr) return E_POINTER;
        IUnknown* pSink = nullptr;
        if (FAILED(pUnkSink->QueryInterface(m_iid, reinterpret_cast<void**>(&pSink))))
            return CONNECT_E_CANNOTCONNECT;
        size_t slot = 0;
        while (slot < m_sinks.size() && m_sinks[slot] != nullptr)
            ++slot;
        if (slot == m_sinks.size()) m_sinks.push_back(nullptr);
        m_sinks[slot] = pSink;
        *pdwCookie = static_cast<DWORD>(slot + 1);
        return S_OK;
    }
    HRESULT Unadvise(DWORD dwCookie) override
    {
        if (dwCookie == 0 || dwCookie > m_sinks.size() || m_sinks[dwCookie - 1] == nullptr)
            return CONNECT_E_NOCONNECTION;
        IUnknown* pSink = m_sinks[dwCookie - 1];
        m_sinks[dwCookie - 1] = nullptr;
        pSink->Release();
        return S_OK;
    }
    HRESULT EnumConnections(IEnumConnections** ppEnum) override
    {
        std::vector<CONNECTDATA> connections;
        for (size_t k = 0; k < m_sinks.size(); ++k)
            if (m_sinks[k] != nullptr)
                connections.push_back({m_sinks[k], static_cast<DWORD>(k + 1)});
        return MakeConnectionEnumerator(connections, 0, ppEnum);
    }

    // Fires one event to every sink, in connection order, synchronously: pDispParams holds the
    // arguments last one first, BYREF where the sink answers through them. A sink may advise,
    // unadvise or call back into the object while it runs: each is held by its own reference
    // for its call, and entries are looked up afresh. pVarResult is cleared before each call,
    // so it holds the last sink's answer. Returns the last sink's result, S_OK without sinks.
    HRESULT FireEventId(DISPID dispid, DISPPARAMS* pDispParams, VARIANT* pVarResult)
    {
        return FireEventId(dispid, pDispParams, pVarResult, [](HRESULT) {});
    }
    // The same, telling afterEachSink (HRESULT) each sink's result as its call returns.
    template <typename AfterEachSink>
    HRESULT FireEventId(DISPID dispid, DISPPARAMS* pDispParams, VARIANT* pVarResult,
                        AfterEachSink afterEachSink)
    {
        static DISPPARAMS noArguments = {nullptr, nullptr, 0, 0};
        HRESULT hr = S_OK;
        const size_t count = m_sinks.size();
        for (size_t k = 0; k < count; ++k) {
            if (k >= m_sinks.size() || m_sinks[k] == nullptr) continue;
            auto* pSink = static_cast<IDispatch*>(m_sinks[k]);
            pSink->AddRef();
            if (pVarResult != nullptr) VariantClear(pVarResult);
            hr = pSink->Invoke(dispid, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD,
                               pDispParams != nullptr ? pDispParams : &noArguments, pVarResult,
                               nullptr, nullptr);
            afterEachSink(hr);
            pSink->Release();
        }
        return hr;
    }

    size_t SinkCount() const
    {
        size_t n = 0;
        for (IUnknown* p : m_sinks)
            n += p != nullptr ? 1 : 0;
        return n;
    }

private:
    IConnectionPointContainer* m_container;
    IID m_iid;
    std::vector<IUnknown*> m_sinks; // the sinks' event interfaces, null where one left
};

// IConnectionPointContainer for T, which answers ConnectionPoint* ConnectionPointFor(REFIID).
template <class T> class ConnectionPointContainerImpl : public IConnectionPointContainer {
public:
    HRESULT EnumConnectionPoints(IEnumConnectionPoints** ppEnum) override
    {
        if (ppEnum != nullptr) *ppEnum = nullptr;
        return E_NOTIMPL;
    }
    HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) override
    {
        if (ppCP == nullptr) return E_POINTER;
        *ppCP = static_cast<T*>(this)->ConnectionPointFor(riid);
        if (*ppCP == nullptr) return CONNECT_E_NOCONNECTION;
        (*ppCP)->AddRef();
        return S_OK;
    }
};

// The container of a control with one outgoing interface, *kEvents: its one connection point.
// A control that declares events but fires none still lets a container advise, as a page's
// event handlers are attached whether or not anything is ever raised.
template <const IID* kEvents>
class EventSourceImpl : public ConnectionPointContainerImpl<EventSourceImpl<kEvents>> {
public:
    ConnectionPoint* ConnectionPointFor(REFIID riid)
    {
        return riid == *kEvents ? &m_events : nullptr;
    }

private:
    ConnectionPoint m_events{this, *kEvents};
};

// IObjectSafety for T, which supports the options of kSupported on every interface it has.
// Options outside them fail with E_FAIL, an interface T lacks with E_NOINTERFACE.
template <class T, DWORD kSupported> class ObjectSafetyImpl : public IObjectSafety {
public:
    HRESULT GetInterfaceSafetyOptions(REFIID riid, DWORD* pdwSupportedOptions,
                                      DWORD* pdwEnabledOptions) override
    {
        if (pdwSupportedOptions == nullptr || pdwEnabledOptions == nullptr) return E_POINTER;
        *pdwSupportedOptions = 0;
        *pdwEnabledOptions = 0;
        if (!Implements(riid)) return E_NOINTERFACE;
        *pdwSupportedOptions = kSupported;
        *pdwEnabledOptions = m_enabled;
        return S_OK;
    }
    HRESULT SetInterfaceSafetyOptions(REFIID riid, DWORD dwOptionSetMask,
                                      DWORD dwEnabledOptions) override
    {
        if (!Implements(riid)) return E_NOINTERFACE;
        if ((dwOptionSetMask & ~kSupported) != 0) return E_FAIL;
        m_enabled = (m_enabled & ~dwOptionSetMask) | (dwEnabledOptions & dwOptionSetMask);
        return S_OK;
    }
    DWORD EnabledSafetyOptions() const { return m_enabled; }

private:
    bool Implements(REFIID riid)
    {
        IUnknown* p = nullptr;
        if (FAILED(QueryInterface(riid, reinterpret_cast<void**>(&p)))) return false;
        p->Release();
        return true;
    }

    DWORD m_enabled = 0;
};

} // namespace zelvane::com

#pragma GCC visibility pop
