// What the provider sources share: the functions of "uiautomationcore.dll" as uia::LoadApi
// resolved them, typed (null where the system lacks one), and the arrays the providers hand out.
#pragma once

#include "pdf/base/WinUtil.h"
#include "pdf/viewer/UiaProviders.h"

namespace uia_detail {

template <typename Fn> Fn Resolved(FARPROC& proc)
{
    uia::LoadApi();
    return reinterpret_cast<Fn>(proc);
}
inline auto ReturnRawElementProvider()
{
    return Resolved<decltype(&UiaReturnRawElementProvider)>(uia::pUiaReturnRawElementProvider);
}
inline auto HostProviderFromHwnd()
{
    return Resolved<decltype(&UiaHostProviderFromHwnd)>(uia::pUiaHostProviderFromHwnd);
}
inline auto RaiseAutomationEvent()
{
    return Resolved<decltype(&UiaRaiseAutomationEvent)>(uia::pUiaRaiseAutomationEvent);
}
inline auto RaiseStructureChangedEvent()
{
    return Resolved<decltype(&UiaRaiseStructureChangedEvent)>(uia::pUiaRaiseStructureChangedEvent);
}
inline auto GetReservedNotSupportedValue()
{
    return Resolved<decltype(&UiaGetReservedNotSupportedValue)>(
        uia::pUiaGetReservedNotSupportedValue);
}

// A runtime id: the window handle's low 32 bits and a number of the element (VT_I4 each).
SAFEARRAY* MakeRuntimeId(HWND hwnd, int second);
// A VT_UNKNOWN array holding its own reference of each item; null when it cannot be made.
SAFEARRAY* MakeUnknownArray(IUnknown* const* items, ULONG count);
// A VT_UNKNOWN array of whole-page text ranges of the pages listed.
HRESULT PageTextRangeArray(TarvixUIAutomationDocumentProvider* doc, const int* pages, ULONG count,
                           SAFEARRAY** pRetVal);

} // namespace uia_detail
