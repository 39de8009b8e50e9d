// The param values a page gives the control through its property bag, each with its default
// when the bag has none or cannot convert it.
#pragma once

#include "platform/com/ComInterfaces.h"

struct ControlParams {
    BOOL bShowToolbar = TRUE;        // "showToolbar": only VARIANT_TRUE shows it
    unsigned uSaveAsFlags = 0;       // "showSaveAs": 0 shown, 32 hidden
    unsigned uPrintFlags = 0;        // "showPrint": the same
    BOOL bEnableCueBanner = FALSE;   // "enableCueBanner"
    int nSidebarPolicy = 0;          // "enableSidebar": 0, 1 or 2, anything else 0
    int nRemoveSignaturePolicy = 0;  // "enableRemoveSignature": the same
    BOOL bEnableCopyContent = FALSE; // "enableCopyContent"
};

// Each read's result is only traced.
ControlParams ReadControlParams(IPropertyBag* pPropBag, IErrorLog* pErrorLog);

// A list of names as the page gives it ("A|B||C": one bar or two between names) in the form
// the control keeps it ("A||B||C"); a new string (free), null when memory runs out.
WCHAR* NormalizeNameList(LPCWSTR lpwszList);
