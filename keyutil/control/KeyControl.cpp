/*
 * Registers and unregisters a control's module and paints the control. Both registration calls go
 * through RunRegistration, which handles the type library first and the classes second; a type
 * library failure returns before the classes are touched. The drawing keeps no state and depends
 * on the device context and rectangle it is given.
 */
#include "keyutil/control/KeyControl.h"

#include "platform/com/Registrar.h"
#include "platform/ui/WinGdi.h"

namespace {

HRESULT RunRegistration(HMODULE hModule, const TYPELIB_DESCRIPTION* pTypeLib,
                        const UINT* pScriptIds, UINT cScripts, BOOL bRegister)
{
    const COM_SERVER_REGISTRATION typeLib = {hModule, nullptr, 0, nullptr, 0, pTypeLib};
    HRESULT hr =
        bRegister ? ComRegisterServer(&typeLib, FALSE) : ComUnregisterServer(&typeLib, FALSE);
    if (FAILED(hr)) return SELFREG_E_TYPELIB;
    const COM_SERVER_REGISTRATION classes = {hModule, pScriptIds, cScripts, nullptr, 0, nullptr};
    hr = bRegister ? ComRegisterServer(&classes, FALSE) : ComUnregisterServer(&classes, FALSE);
    return FAILED(hr) ? SELFREG_E_CLASS : S_OK;
}

} // namespace

HRESULT RegisterKeyControl(HMODULE hModule, const TYPELIB_DESCRIPTION* pTypeLib,
                           const UINT* pScriptIds, UINT cScripts)
{
    return RunRegistration(hModule, pTypeLib, pScriptIds, cScripts, TRUE);
}

HRESULT UnregisterKeyControl(HMODULE hModule, const TYPELIB_DESCRIPTION* pTypeLib,
                             const UINT* pScriptIds, UINT cScripts)
{
    return RunRegistration(hModule, pTypeLib, pScriptIds, cScripts, FALSE);
}

void DrawKeyControl(HDC hdc, const RECT& rc)
{
    // The fill comes first because the ellipse is drawn over it, with the pen and brush already
    // selected into hdc.
    FillRect(hdc, &rc, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
    Ellipse(hdc, rc.left, rc.top, rc.right, rc.bottom);
}
