/*
 * Reads a page's settings out of a property bag and rewrites its bar-separated name lists.
 * Settings pass through one of two typed readers that trace the HRESULT but do not act on it, so a
 * missing or unusable value ends as a default, not an error.
 */
#include "pdf/control/ControlParams.h"

#include "pdf/base/StrUtil.h"
#include "platform/oleaut/OleAuto.h"
#include "sdk/codec/TraceHelper.h"

#include <cstdlib>

namespace {

VARIANT_BOOL ReadBool(IPropertyBag* pPropBag, IErrorLog* pErrorLog, LPCOLESTR name,
                      VARIANT_BOOL def)
{
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BOOL;
    v.boolVal = def;
    const HRESULT hr = pPropBag->Read(name, &v, pErrorLog);
    TraceNumberW(u"CAxPDFViewer::Load", name, hr);
    // The bag may hand back another type, which counts as def; a read that leaves the variant
    // untouched also gives def, preloaded above.
    const VARIANT_BOOL value = v.vt == VT_BOOL ? v.boolVal : def;
    TraceValueW(u"CAxPDFViewer::Load", name, value != 0 ? u"TRUE" : u"FALSE");
    VariantClear(&v);
    return value;
}

int ReadPolicy(IPropertyBag* pPropBag, IErrorLog* pErrorLog, LPCOLESTR name)
{
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_INT;
    v.intVal = 0;
    const HRESULT hr = pPropBag->Read(name, &v, pErrorLog);
    TraceNumberW(u"CAxPDFViewer::Load", name, hr);
    const int value = v.vt == VT_INT ? v.intVal : 0;
    VariantClear(&v);
    return value == 2 ? 2 : value == 1 ? 1 : 0;
}

} // namespace

ControlParams ReadControlParams(IPropertyBag* pPropBag, IErrorLog* pErrorLog)
{
    ControlParams p;
    // VARIANT_TRUE is -1, so a stored 1 hides the toolbar, while the two flag reads below take any
    // nonzero value as shown.
    p.bShowToolbar = ReadBool(pPropBag, pErrorLog, u"showToolbar", VARIANT_TRUE) == VARIANT_TRUE;
    p.uSaveAsFlags = ReadBool(pPropBag, pErrorLog, u"showSaveAs", VARIANT_TRUE) != 0 ? 0 : 32;
    p.uPrintFlags = ReadBool(pPropBag, pErrorLog, u"showPrint", VARIANT_TRUE) != 0 ? 0 : 32;
    p.bEnableCueBanner =
        ReadBool(pPropBag, pErrorLog, u"enableCueBanner", VARIANT_FALSE) == VARIANT_TRUE;
    p.nSidebarPolicy = ReadPolicy(pPropBag, pErrorLog, u"enableSidebar");
    p.nRemoveSignaturePolicy = ReadPolicy(pPropBag, pErrorLog, u"enableRemoveSignature");
    p.bEnableCopyContent =
        ReadBool(pPropBag, pErrorLog, u"enableCopyContent", VARIANT_FALSE) == VARIANT_TRUE;
    return p;
}

WCHAR* NormalizeNameList(LPCWSTR lpwszList)
{
    WCHAR* single = str::Replace(lpwszList, u"||", u"|");
    if (single == nullptr) return nullptr;
    // "A|B||C" is "A|B|C" by now; doubling it without that step would make four bars of the pair.
    WCHAR* doubled = str::Replace(single, u"|", u"||");
    free(single);
    return doubled;
}
