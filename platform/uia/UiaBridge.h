// What UI Automation's core (in the layer) and the presenter's accessibility bridge say to each
// other. The core keeps the providers windows handed out through UiaReturnRawElementProvider and
// runs calls into them on their windows' threads; the bridge, on the presenter's thread, shows
// them to the desktop's assistive technologies. Internal to the layer and its display module.
#pragma once

#include "platform/uia/UIAutomation.h"

#include <functional>
#include <string>
#include <vector>

namespace uia_internal {

// The bridge's side, called on the windows' threads; each must return at once.
struct BridgeSink {
    // A window under the top-level window top handed out a provider (counted for the bridge,
    // which releases it) or withdrew it (null).
    void (*rootChanged)(HWND top, HWND hwnd, IRawElementProviderSimple* provider);
    // The children of the element whose IUnknown is identity are to be read again.
    void (*childrenInvalidated)(IUnknown* identity);
    // The element whose IUnknown is identity raised an event.
    void (*automationEvent)(IUnknown* identity, EVENTID id);
    // The keyboard focus moved to the window hwnd under the top-level window top; to its item
    // at index child - 1 (an open menu's hot item) when child is above 0.
    void (*focusChanged)(HWND top, HWND hwnd, LONG child);
    // The state of a standard control's elements (checked, selected, expanded, enabled, value)
    // may have changed; structure: its items may have come or gone as well.
    void (*elementsChanged)(HWND hwnd, bool structure);
    // An edit's text changed at `at` (UTF-16 units): `removed` units went and `inserted` came
    // (marks in a password field), leaving `length` units.
    void (*editTextChanged)(HWND hwnd, size_t at, size_t removed, std::u16string inserted,
                            size_t length);
    // An edit's selection's anchor and caret (UTF-16 units; equal when nothing is selected).
    void (*editCaretMoved)(HWND hwnd, size_t anchor, size_t caret);
};
// Null: nobody listens (headless). Once a bridge listens, standard controls without a provider
// of their own answer WM_GETOBJECT with a default one (NewDefaultProvider).
void SetBridgeSink(const BridgeSink* sink);

// The default element of a standard control (button, edit, static, check and radio box, combo
// and list box, tree view, tab control, toolbar, dialog) or of the menu bar of a top-level window
// of the program's own class; null for other windows.
IRawElementProviderSimple* NewDefaultProvider(HWND hwnd);

// A property only the default elements answer: a string that stays the same for the same part of
// the same window (a tab, a list or tree item, a toolbar button, a menu item) while the element
// objects that stand for it are made anew at each reading.
inline constexpr PROPERTYID kDefaultItemKeyPropertyId = 0x7A000001;
// A list's, tree's or tab row's: the key of its selected item.
inline constexpr PROPERTYID kDefaultSelectedKeyPropertyId = 0x7A000002;
// A web view's (true): the page's own accessible, which the browser makes, stands under its
// element (ui_internal::WebViewAccessible).
inline constexpr PROPERTYID kDefaultWebViewPropertyId = 0x7A000003;
// A window's own default element's: the window (VT_UI8), for an element read as another's child.
inline constexpr PROPERTYID kDefaultWindowPropertyId = 0x7A000004;

// Whether a window's element stands under its parent's element rather than among the top-level
// window's roots: the edit of a combo box one types into, as the desktop's combo entries do.
bool StandsInParent(HWND hwnd);

// The provider the window hwnd handed out (counted), asked for with WM_GETOBJECT when it has
// none yet; null for a window without one. On hwnd's thread only.
IRawElementProviderSimple* WindowProvider(HWND hwnd);

// Runs fn on the thread of hwnd, a window that handed out a provider, and waits at most
// timeoutMs for it (the calling thread's own windows: at once). False when it did not run in
// that time (it may still run later, so fn must own what it touches) or the window has no
// provider any more.
bool CallOnWindowThread(HWND hwnd, std::function<void()> fn, DWORD timeoutMs);

struct RootProvider {
    HWND hwnd;
    IRawElementProviderSimple* provider; // counted
};
// Every window under the top-level window (itself included) asked for its provider with
// WM_GETOBJECT, in the windows' order; waits for their thread at most timeoutMs altogether
// and never calls them on the calling thread unless they are its own. complete (when given)
// says whether every window answered in that time.
std::vector<RootProvider> CollectRootProviders(HWND top, DWORD timeoutMs, bool* complete = nullptr);

} // namespace uia_internal
