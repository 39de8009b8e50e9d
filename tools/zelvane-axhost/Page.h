// The harness's pages: each a top-level window of the windowing layer (shown by the presenter
// when there is a display) whose client area is a document window the controls are placed in,
// and for each control on a page the site it is activated through, which writes down every call
// the control makes of it.
#pragma once

#include "platform/com/ControlInterfaces.h"

#include <cJSON.h>
#include <string>
#include <vector>

namespace axhost {

// A new page: a captioned top-level window titled name with a document of cx by cy pixels.
// Returns the document window, or null.
HWND MakePage(const std::string& name, int cx, int cy);
// The top-level window of a document, destroyed with everything on it.
void DestroyPage(HWND hDocument);

// The window tree from hwnd down: {"class","text" (and "title" for a top-level window),
// "rect":[x,y,w,h] in its parent's client coordinates (the screen's for a top-level window),
// "visible","children":[...]}.
cJSON* WindowTree(HWND hwnd);

// Writes the document's picture as a PNG file. With stable, the picture is taken again every
// 100 ms (the message loop running between) until two agree, for at most five seconds.
bool SnapshotPage(HWND hDocument, const std::string& png, bool stable, std::string& error);

// Runs the thread's message loop for ms milliseconds, or until done() says so.
template <class Done> bool RunMessageLoop(unsigned ms, Done done);
void PumpMessages(unsigned ms);

// The site of one control on a page.
class PageSite final : public IOleClientSite,
                       public IOleInPlaceSite,
                       public IOleInPlaceFrame,
                       public IOleControlSite,
                       public IAdviseSink {
public:
    PageSite(HWND hDocument, RECT pos);

    // The calls since the last TakeLog, in order.
    cJSON* TakeLog();
    void SetPosition(const RECT& pos) { m_pos = pos; }
    HWND Document() const { return m_document; }
    // Lets go of what the control handed the site (its active object).
    void Forget();

    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override;

    HRESULT SaveObject() override;
    HRESULT GetMoniker(DWORD, DWORD, IMoniker** ppmk) override;
    HRESULT GetContainer(IOleContainer** ppContainer) override;
    HRESULT ShowObject() override;
    HRESULT OnShowWindow(BOOL fShow) override;
    HRESULT RequestNewObjectLayout() override;
    HRESULT GetWindow(HWND* phwnd) override;
    HRESULT ContextSensitiveHelp(BOOL) override { return E_NOTIMPL; }
    HRESULT CanInPlaceActivate() override;
    HRESULT OnInPlaceActivate() override;
    HRESULT OnUIActivate() override;
    HRESULT GetWindowContext(IOleInPlaceFrame** ppFrame, IOleInPlaceUIWindow** ppDoc,
                             LPRECT lprcPosRect, LPRECT lprcClipRect,
                             OLEINPLACEFRAMEINFO* lpFrameInfo) override;
    HRESULT Scroll(SIZE) override;
    HRESULT OnUIDeactivate(BOOL fUndoable) override;
    HRESULT OnInPlaceDeactivate() override;
    HRESULT DiscardUndoState() override;
    HRESULT DeactivateAndUndo() override;
    HRESULT OnPosRectChange(LPCRECT lprcPosRect) override;
    HRESULT GetBorder(LPRECT) override;
    HRESULT RequestBorderSpace(LPCBORDERWIDTHS) override;
    HRESULT SetBorderSpace(LPCBORDERWIDTHS) override;
    HRESULT SetActiveObject(IOleInPlaceActiveObject* pActiveObject, LPCOLESTR) override;
    HRESULT InsertMenus(HMENU, OLEMENUGROUPWIDTHS*) override;
    HRESULT SetMenu(HMENU, HOLEMENU, HWND) override;
    HRESULT RemoveMenus(HMENU) override;
    HRESULT SetStatusText(LPCOLESTR) override;
    HRESULT EnableModeless(BOOL) override;
    HRESULT TranslateAccelerator(LPMSG, WORD) override;
    HRESULT OnControlInfoChanged() override;
    HRESULT LockInPlaceActive(BOOL) override;
    HRESULT GetExtendedControl(IDispatch** ppDisp) override;
    HRESULT TransformCoords(POINTL*, POINTF*, DWORD) override;
    HRESULT TranslateAccelerator(MSG*, DWORD) override;
    HRESULT OnFocus(BOOL fGotFocus) override;
    HRESULT ShowPropertyFrame() override;
    void OnDataChange(FORMATETC*, STGMEDIUM*) override {}
    void OnViewChange(DWORD, LONG) override;
    void OnRename(IMoniker*) override {}
    void OnSave() override {}
    void OnClose() override {}

private:
    ~PageSite();
    HRESULT Log(const char* call, HRESULT hr);

    HWND m_document;
    RECT m_pos;
    ULONG m_refs = 0;
    std::vector<std::string> m_log;
    IOleInPlaceActiveObject* m_active = nullptr;
};

template <class Done> bool RunMessageLoop(unsigned ms, Done done)
{
    for (unsigned waited = 0;; waited += 10) {
        if (done()) return true;
        if (waited >= ms) return false;
        PumpMessages(10);
    }
}

} // namespace axhost
