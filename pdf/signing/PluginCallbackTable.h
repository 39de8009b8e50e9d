// The table of functions through which the signing code reaches the control that hosts it. The
// control fills it once when its module starts; the signing code only calls it.
#pragma once

#include "platform/core/WinTypes.h"
#include "sdk/access/ui/CertHandle.h"
#include "sdk/codec/ErrorCode.h"

// Raises the control's NotifySignHash event and hands the page's answer out as a new wide string
// from the C heap (the caller frees it with free). bAttached: the PKCS#7 is to carry the digest.
using PFN_FireEvent_SignHash = ErrorCode (*)(void* pHost, LPCWSTR lpwszSignAlg,
                                             LPCWSTR lpwszHashAlg, LPCWSTR lpwszBase64Hash,
                                             BOOL bAttached, LPCWSTR lpwszUserParam,
                                             LPWSTR* ppwszSignature);
// The events the canvas raises on the control while a signature is placed or confirmed.
using PFN_FireEvent_DragRect = ErrorCode (*)(void* pHost, int nPageNo, float x0, float y0, float x1,
                                             float y1);
using PFN_FireEvent_ClickPoint = ErrorCode (*)(void* pHost, int nPageNo, float x, float y);
using PFN_FireEvent_ClickField = ErrorCode (*)(void* pHost, LPCWSTR lpwszFieldName);
using PFN_FireEvent_ConfirmSigning = ErrorCode (*)(void* pHost, int nIndex,
                                                   LPCWSTR lpwszIdentifier);
// Signs a digest with the key behind the handle (new[] signature, big-endian).
using PFN_SignHashPKCS1 = ErrorCode (*)(CertHandle* pHandle, int nHashNID, const BYTE* pbyHash,
                                        int nHashSize, int nSubFilter, BYTE** ppbySignature,
                                        int* pnSignatureSize);

class PageElement;
class WindowInfo;
// The canvas ends the placing of a signature area that is valid (the window's selection or the
// press point holds it).
using PFN_OnPlaceSignature = void (*)(WindowInfo* win);
// A click on a signature field of the canvas (the element stays the caller's).
using PFN_OnClickSignature = void (*)(WindowInfo* win, PageElement* signature);

// Slots in the control's order; those the signing code does not call stay untyped here.
struct PluginCallbackTable {
    void* pfnSlot0;
    void* pfnFireEventDragRect;                  // 1
    void* pfnFireEventClickPoint;                // 2
    void* pfnFireEventClickField;                // 3
    PFN_FireEvent_SignHash pfnFireEventSignHash; // 4
    void* pfnSlot5;
    void* pfnSlot6;
    void* pfnFireEventConfirmSigning;         // 7
    void* pfnOnButtonSignDocument;            // 8
    PFN_OnPlaceSignature pfnOnPlaceSignature; // 9
    PFN_OnClickSignature pfnOnClickSignature; // 10
    void* pfnOnClickBlankSignature;           // 11
    void* pfnSlot12;
    void* pfnSignatureHandler13;        // 13
    PFN_SignHashPKCS1 pfnSignHashPKCS1; // 14
};

// The control's table.
extern PluginCallbackTable g_PluginCallbackTable;

// Puts the signing code's own handlers into the table: slot 14 signs with a certificate handle.
void SetupSigningCallbacks(PluginCallbackTable* pTable);
