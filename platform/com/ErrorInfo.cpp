/*
 * Keeps at most one error object for each thread and supplies a ready-made object to put there. A
 * caller gets one from CreateErrorInfo, fills it through ICreateErrorInfo, queries it for
 * IErrorInfo and passes that to SetErrorInfo, which adds a reference for the thread's slot.
 * GetErrorInfo moves that reference out to its caller and empties the slot, so a stored error is
 * fetched once. Both calls must run on the same thread, because the slot is thread_local.
 */
#include "platform/com/ComApi.h"

#include <atomic>
#include <new>

namespace {

// The error object CreateErrorInfo hands out: written through ICreateErrorInfo, read through
// IErrorInfo.
class ErrorObject final : public ICreateErrorInfo, public IErrorInfo {
public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        if (ppv == nullptr) return E_POINTER;
        // Both bases bring their own IUnknown, so one of them has to stand for the object's
        // identity; IUnknown gets the ICreateErrorInfo pointer each time.
        if (riid == IID_IUnknown || riid == IID_ICreateErrorInfo) {
            *ppv = static_cast<ICreateErrorInfo*>(this);
        } else if (riid == IID_IErrorInfo) {
            *ppv = static_cast<IErrorInfo*>(this);
        } else {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override
    {
        // The new count is kept in a local because m_refs no longer exists after the delete.
        const ULONG left = --m_refs;
        if (left == 0) delete this;
        return left;
    }

    HRESULT SetGUID(REFGUID rguid) override
    {
        m_guid = rguid;
        return S_OK;
    }
    HRESULT SetSource(LPOLESTR szSource) override { return Replace(m_source, szSource); }
    HRESULT SetDescription(LPOLESTR szDescription) override
    {
        return Replace(m_description, szDescription);
    }
    HRESULT SetHelpFile(LPOLESTR szHelpFile) override { return Replace(m_helpFile, szHelpFile); }
    HRESULT SetHelpContext(DWORD dwHelpContext) override
    {
        m_helpContext = dwHelpContext;
        return S_OK;
    }

    HRESULT GetGUID(GUID* pGUID) override
    {
        if (pGUID == nullptr) return E_INVALIDARG;
        *pGUID = m_guid;
        return S_OK;
    }
    HRESULT GetSource(BSTR* pBstr) override { return Copy(m_source, pBstr); }
    HRESULT GetDescription(BSTR* pBstr) override { return Copy(m_description, pBstr); }
    HRESULT GetHelpFile(BSTR* pBstr) override { return Copy(m_helpFile, pBstr); }
    HRESULT GetHelpContext(DWORD* pdw) override
    {
        if (pdw == nullptr) return E_INVALIDARG;
        *pdw = m_helpContext;
        return S_OK;
    }

private:
    ~ErrorObject()
    {
        SysFreeString(m_source);
        SysFreeString(m_description);
        SysFreeString(m_helpFile);
    }
    // Makes the copy before freeing the old text, so running out of memory leaves the field as it
    // was. A null text clears the field.
    static HRESULT Replace(BSTR& field, LPCOLESTR text)
    {
        BSTR copy = nullptr;
        if (text != nullptr && (copy = SysAllocString(text)) == nullptr) return E_OUTOFMEMORY;
        SysFreeString(field);
        field = copy;
        return S_OK;
    }
    // Gives the caller a BSTR of its own to free. A field that was not set yields null with S_OK,
    // which is not an error.
    static HRESULT Copy(BSTR field, BSTR* pBstr)
    {
        if (pBstr == nullptr) return E_INVALIDARG;
        *pBstr = nullptr;
        if (field == nullptr) return S_OK;
        *pBstr = SysAllocStringLen(field, SysStringLen(field));
        return *pBstr != nullptr ? S_OK : E_OUTOFMEMORY;
    }

    // Starts at one: the reference that CreateErrorInfo hands to its caller.
    std::atomic<ULONG> m_refs{1};
    GUID m_guid = GUID_NULL;
    BSTR m_source = nullptr;
    BSTR m_description = nullptr;
    BSTR m_helpFile = nullptr;
    DWORD m_helpContext = 0;
};

// The thread's error object. The slot holds one reference; a thread that ends with one set
// releases it.
struct ErrorSlot {
    IErrorInfo* p = nullptr;
    ~ErrorSlot()
    {
        if (p != nullptr) p->Release();
    }
};
thread_local ErrorSlot t_error;

} // namespace

HRESULT SetErrorInfo(ULONG /*dwReserved*/, IErrorInfo* perrinfo)
{
    // The new object is referenced before the old one is released. Setting the object already in
    // the slot, held only there, takes its count from 1 to 2 and back to 1; the other order would
    // destroy it.
    if (perrinfo != nullptr) perrinfo->AddRef();
    IErrorInfo* old = t_error.p;
    t_error.p = perrinfo;
    if (old != nullptr) old->Release();
    return S_OK;
}

HRESULT GetErrorInfo(ULONG /*dwReserved*/, IErrorInfo** pperrinfo)
{
    if (pperrinfo == nullptr) return E_INVALIDARG;
    *pperrinfo = t_error.p;
    // The slot's reference now belongs to the caller, so there is no AddRef; left in place, the
    // pointer would be released a second time by the slot.
    t_error.p = nullptr;
    return *pperrinfo != nullptr ? S_OK : S_FALSE;
}

HRESULT CreateErrorInfo(ICreateErrorInfo** pperrinfo)
{
    if (pperrinfo == nullptr) return E_INVALIDARG;
    *pperrinfo = new (std::nothrow) ErrorObject;
    return *pperrinfo != nullptr ? S_OK : E_OUTOFMEMORY;
}
