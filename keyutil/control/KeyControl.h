// What the two smart-key controls share: their drawing, their one property page, and their
// self-registration, whose failures are told apart as a type library or a class failure.
#pragma once

#include "platform/com/ComGuard.h"
#include "platform/com/ComObject.h"
#include "platform/com/ControlInterfaces.h"
#include "platform/core/LocalMemory.h"
#include "platform/oleaut/TypeLibRegistration.h"

inline constexpr HRESULT SELFREG_E_TYPELIB = ZELVANE_HR(0x80040200);
inline constexpr HRESULT SELFREG_E_CLASS = ZELVANE_HR(0x80040201);

// The type library, then the classes of the module's "REGISTRY" scripts. Unregistering takes
// them away in the same order.
HRESULT RegisterKeyControl(HMODULE hModule, const TYPELIB_DESCRIPTION* pTypeLib,
                           const UINT* pScriptIds, UINT cScripts);
HRESULT UnregisterKeyControl(HMODULE hModule, const TYPELIB_DESCRIPTION* pTypeLib,
                             const UINT* pScriptIds, UINT cScripts);

// The white stock brush over the rectangle and the ellipse inscribed in it.
void DrawKeyControl(HDC hdc, const RECT& rc);

#pragma GCC visibility push(hidden)

namespace zelvane::com {

// The control as a container sees it: its drawing, and the one property page it lists.
template <class T, const CLSID* kPage>
class KeyControlView : public IViewObject, public ISpecifyPropertyPages {
public:
    HRESULT Draw(DWORD dwDrawAspect, LONG /*lindex*/, void* /*pvAspect*/, DVTARGETDEVICE* /*ptd*/,
                 HDC /*hdcTargetDev*/, HDC hdcDraw, LPCRECTL lprcBounds, LPCRECTL /*lprcWBounds*/,
                 BOOL (* /*pfnContinue*/)(ULONG_PTR), ULONG_PTR /*dwContinue*/) override
    {
        if (dwDrawAspect != DVASPECT_CONTENT) return E_NOTIMPL;
        if (hdcDraw == nullptr || lprcBounds == nullptr) return E_INVALIDARG;
        const RECT rc{lprcBounds->left, lprcBounds->top, lprcBounds->right, lprcBounds->bottom};
        DrawKeyControl(hdcDraw, rc);
        return S_OK;
    }
    HRESULT GetColorSet(DWORD, LONG, void*, DVTARGETDEVICE*, HDC, LOGPALETTE** ppColorSet) override
    {
        if (ppColorSet != nullptr) *ppColorSet = nullptr;
        return S_FALSE;
    }
    HRESULT Freeze(DWORD, LONG, void*, DWORD* pdwFreeze) override
    {
        if (pdwFreeze != nullptr) *pdwFreeze = 0;
        return E_NOTIMPL;
    }
    HRESULT Unfreeze(DWORD) override { return E_NOTIMPL; }
    HRESULT SetAdvise(DWORD, DWORD, IAdviseSink*) override { return E_NOTIMPL; }
    HRESULT GetAdvise(DWORD*, DWORD*, IAdviseSink**) override { return E_NOTIMPL; }

    HRESULT GetPages(CAUUID* pPages) override
    {
        if (pPages == nullptr) return E_POINTER;
        pPages->cElems = 0;
        pPages->pElems = static_cast<GUID*>(CoTaskMemAlloc(sizeof(GUID)));
        if (pPages->pElems == nullptr) return E_OUTOFMEMORY;
        pPages->pElems[0] = *kPage;
        pPages->cElems = 1;
        return S_OK;
    }
};

// The property page: the control has no properties, so the page is an empty form that only
// names its class.
template <const CLSID* kPage> class KeyPropertyPage : public ComObjectRoot, public IPersist {
public:
    static constexpr bool kAggregatable = false;
    static const InterfaceEntry* Interfaces()
    {
        static const InterfaceEntry table[] = {Entry<KeyPropertyPage, IPersist>(IID_IPersist), {}};
        return table;
    }
    HRESULT GetClassID(CLSID* pClassID) override
    {
        if (pClassID == nullptr) return E_POINTER;
        *pClassID = *kPage;
        return S_OK;
    }
};

} // namespace zelvane::com

#pragma GCC visibility pop
