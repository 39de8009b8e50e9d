// The control's seal placing: the drag and click placing modes, the queued seal positions with
// their preview seals, the click seal image, and the preview-signature objects that hand a
// position to the page. The control's script methods call these functions over its fields after
// their window guard; each returns the method's result code.
#pragma once

#include "pdf/base/Vec.h"
#include "pdf/control/AxPDFViewer.h"
#include "pdf/engine/SigPos.h"
#include "platform/com/ComObject.h"
#include "platform/com/ConnectionPoint.h"
#include "platform/com/Dispatch.h"
#include "sdk/codec/ErrorCode.h"

class WindowInfo;

#pragma GCC visibility push(hidden)

// A queued seal position of the control is the engine's pending-seal record itself (a zeroed
// C-heap block: image reference, page object, page, centre, rectangle, rotation, flags,
// identifier), so the control's list is the one the engine draws and the signing code consumes.
struct SignaturePositionRecord : SigPos {};

// The control's list of queued positions: a list of SigPos records, each made as a
// SignaturePositionRecord, that goes as it is wherever a Vec<SigPos*> is asked for.
template <> class Vec<SignaturePositionRecord*> : public Vec<SigPos*> {
public:
    using Vec<SigPos*>::Vec;
};

inline constexpr ErrorCode PLACING_E_NOT_PNG_OR_JPEG = static_cast<ErrorCode>(0x8007070C);
inline constexpr ErrorCode PLACING_E_NO_POSITION = static_cast<ErrorCode>(0x80070490);
inline constexpr ErrorCode PREVIEW_E_NOT_INITIALIZED = static_cast<ErrorCode>(0x80070011);
inline constexpr size_t kMaxSignaturePositions = 100000;
// Every flag of a position: not confirmable (1), fixed (2), not deletable (4).
inline constexpr LONG PEF_ALL = 7;

// DragToPlaceSignature (after the guards): placing by dragging a rectangle; the "Signing Tips"
// dialog over hwndOwner first unless the user switched it off.
ErrorCode StartDragPlacing(WindowInfo* win, HWND hwndOwner);
// ClickToPlaceSignature (after the guards): drops the click seal image and the window's seal
// cursor, then, for a non-empty Base64 PNG or JPEG, makes the new cursor and click image; on
// success places by clicking with the seal cursor at the zoom. A failure leaves neither an image
// nor a cursor behind.
ErrorCode StartClickPlacing(WindowInfo* win, void** ppClickImage, LPCWSTR lpwszCursorImage);
// AddSignaturePosition (after the guards): checks the page, rotation, flags and count, keeps the
// seal on the page and queues the position; with a click image it shows as a preview seal.
ErrorCode AddSignaturePosition(WindowInfo* win, Vec<SigPos*>* list, void* pClickImage, LONG nPageNo,
                               float x, float y, LONG nRotation, LONG nFlags,
                               LPCWSTR lpwszIdentifier);
// Frees every position (image reference, identifier, record) and empties the list; with repaint
// the tiles under each position are invalidated and the canvas repainted. The engine's copy of
// the list goes first, so nothing draws a freed record.
void ClearSignaturePositions(WindowInfo* win, Vec<SigPos*>* list, bool repaint);
// RemoveAllSignaturePositions (after the guards): 0x80070490 when none is queued; otherwise every
// position goes, with its tiles invalidated and the canvas repainted.
ErrorCode RemoveAllSignaturePositions(WindowInfo* win, Vec<SigPos*>* list);
// Drops the click seal image (nothing without one).
void DropClickImage(WindowInfo* win, void** ppClickImage);

// Records a result object's last error on its host control.
using PFN_SetHostLastError = void (*)(IUnknown* pHost, ErrorCode nCode);

// PDFViewer.PreviewSignature: a snapshot of one queued position. It holds a reference to its
// host control, so the host outlives it; an object made by ProgID has no host and answers every
// getter with 0x80070011.
class CPreviewSignature
    : public zelvane::com::ComObjectRoot,
      public zelvane::com::DispatchImpl<CPreviewSignature, IPreviewSignature>,
      public zelvane::com::ObjectSafetyImpl<CPreviewSignature,
                                            INTERFACESAFE_FOR_UNTRUSTED_CALLER |
                                                INTERFACESAFE_FOR_UNTRUSTED_DATA> {
public:
    static constexpr bool kAggregatable = true;
    static const zelvane::com::InterfaceEntry* Interfaces();
    static zelvane::com::DispTable Members();

    CPreviewSignature();
    ~CPreviewSignature();
    CPreviewSignature(const CPreviewSignature&) = delete;
    CPreviewSignature& operator=(const CPreviewSignature&) = delete;

    // E_INVALIDARG for a missing host or record; E_OUTOFMEMORY when the identifier cannot be
    // copied.
    ErrorCode Initialize(IUnknown* pHost, PFN_SetHostLastError pfnSetLastError, const SigPos* pos);

    HRESULT get_pageNo(LONG* pVal);
    HRESULT get_x(float* pVal);
    HRESULT get_y(float* pVal);
    HRESULT get_rotation(LONG* pVal);
    HRESULT get_flags(LONG* pVal);
    HRESULT get_identifier(BSTR* pVal);

private:
    template <class T> HRESULT Get(T* pVal, T value);
    HRESULT Result(ErrorCode nCode);

    BOOL m_bInitialized = FALSE;
    IUnknown* m_HostCtrl = nullptr; // counted
    PFN_SetHostLastError m_pfnSetLastError = nullptr;
    LONG m_nPageNo = 0;
    float m_x = 0, m_y = 0;
    LONG m_nRotation = 0;
    LONG m_nFlags = 0;
    LPWSTR m_pwszIdentifier = nullptr; // C heap
};

// GetSignaturePosition's object for record nIndex of the list (0 <= nIndex < count, else
// E_INVALIDARG).
ErrorCode NewPreviewSignature(IUnknown* pHost, PFN_SetHostLastError pfnSetLastError,
                              const Vec<SigPos*>* list, LONG nIndex, IDispatch** ppObject);

#pragma GCC visibility pop
