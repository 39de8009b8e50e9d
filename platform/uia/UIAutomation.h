// UI Automation as its server side offers it: the provider interfaces a window implements for
// its elements, their constants, and the five functions of "uiautomationcore.dll" that hand a
// window's provider to the accessibility clients. The library is a builtin of the layer
// (LoadLibraryW(u"uiautomationcore.dll") and GetProcAddress find the functions); with a display,
// the presenter publishes the providers to screen readers through the desktop's accessibility
// bus (AT-SPI). Headless the functions work and nothing is published.
#pragma once

#include "platform/com/ComInterfaces.h"
#include "platform/core/WinTypes.h"
#include "platform/oleaut/Variant.h"
#include "platform/ui/WinUser.h"

// Interface identifiers.
inline constexpr IID IID_IRawElementProviderSimple = {
    0xD6DD68D1, 0x86FD, 0x4332, {0x86, 0x66, 0x9A, 0xBE, 0xDE, 0xA2, 0xD2, 0x4C}};
inline constexpr IID IID_IRawElementProviderFragment = {
    0xF7063DA8, 0x8359, 0x439C, {0x92, 0x97, 0xBB, 0xC5, 0x29, 0x9A, 0x7D, 0x87}};
inline constexpr IID IID_IRawElementProviderFragmentRoot = {
    0x620CE2A5, 0xAB8F, 0x40A9, {0x86, 0xCB, 0xDE, 0x3C, 0x75, 0x59, 0x9B, 0x58}};
inline constexpr IID IID_ITextProvider = {
    0x3589C92C, 0x63F3, 0x4367, {0x99, 0xBB, 0xAD, 0xA6, 0x53, 0xB7, 0x7C, 0xF2}};
inline constexpr IID IID_ITextRangeProvider = {
    0x5347AD7B, 0xC355, 0x46F8, {0xAF, 0xF5, 0x90, 0x90, 0x33, 0x58, 0x2F, 0x63}};
inline constexpr IID IID_IValueProvider = {
    0xC7935180, 0x6FB3, 0x4201, {0xB1, 0x74, 0x7D, 0xF7, 0x3A, 0xDB, 0xF6, 0x4A}};
inline constexpr IID IID_IInvokeProvider = {
    0x54FCB24B, 0xE18E, 0x47A2, {0xB4, 0xD3, 0xEC, 0xCB, 0xE7, 0x75, 0x99, 0xA2}};
inline constexpr IID IID_IAccIdentity = {
    0x7852B78D, 0x1CFD, 0x41C1, {0xA6, 0x15, 0x9C, 0x0C, 0x85, 0x96, 0x0B, 0x5F}};

// The object id of WM_GETOBJECT (lParam, as a 32-bit value) that asks for the window's UI
// Automation root.
inline constexpr LONG UiaRootObjectId = -25;

using PROPERTYID = int;
using PATTERNID = int;
using EVENTID = int;
using CONTROLTYPEID = int;
using TEXTATTRIBUTEID = int;

enum ProviderOptions : int {
    ProviderOptions_ClientSideProvider = 0x1,
    ProviderOptions_ServerSideProvider = 0x2,
    ProviderOptions_NonClientAreaProvider = 0x4,
    ProviderOptions_OverrideProvider = 0x8,
    ProviderOptions_ProviderOwnsSetFocus = 0x10,
    ProviderOptions_UseComThreading = 0x20,
};

enum NavigateDirection : int {
    NavigateDirection_Parent = 0,
    NavigateDirection_NextSibling = 1,
    NavigateDirection_PreviousSibling = 2,
    NavigateDirection_FirstChild = 3,
    NavigateDirection_LastChild = 4,
};

enum TextUnit : int {
    TextUnit_Character = 0,
    TextUnit_Format = 1,
    TextUnit_Word = 2,
    TextUnit_Line = 3,
    TextUnit_Paragraph = 4,
    TextUnit_Page = 5,
    TextUnit_Document = 6,
};

enum TextPatternRangeEndpoint : int {
    TextPatternRangeEndpoint_Start = 0,
    TextPatternRangeEndpoint_End = 1,
};

enum SupportedTextSelection : int {
    SupportedTextSelection_None = 0,
    SupportedTextSelection_Single = 1,
    SupportedTextSelection_Multiple = 2,
};

enum StructureChangeType : int {
    StructureChangeType_ChildAdded = 0,
    StructureChangeType_ChildRemoved = 1,
    StructureChangeType_ChildrenInvalidated = 2,
    StructureChangeType_ChildrenBulkAdded = 3,
    StructureChangeType_ChildrenBulkRemoved = 4,
    StructureChangeType_ChildrenReordered = 5,
};

// Pattern identifiers.
inline constexpr PATTERNID UIA_InvokePatternId = 10000;
inline constexpr PATTERNID UIA_ValuePatternId = 10002;
inline constexpr PATTERNID UIA_TextPatternId = 10014;

// Property identifiers.
inline constexpr PROPERTYID UIA_RuntimeIdPropertyId = 30000;
inline constexpr PROPERTYID UIA_BoundingRectanglePropertyId = 30001;
inline constexpr PROPERTYID UIA_ProcessIdPropertyId = 30002;
inline constexpr PROPERTYID UIA_ControlTypePropertyId = 30003;
inline constexpr PROPERTYID UIA_LocalizedControlTypePropertyId = 30004;
inline constexpr PROPERTYID UIA_NamePropertyId = 30005;
inline constexpr PROPERTYID UIA_AcceleratorKeyPropertyId = 30006;
inline constexpr PROPERTYID UIA_HasKeyboardFocusPropertyId = 30008;
inline constexpr PROPERTYID UIA_IsKeyboardFocusablePropertyId = 30009;
inline constexpr PROPERTYID UIA_IsEnabledPropertyId = 30010;
inline constexpr PROPERTYID UIA_AutomationIdPropertyId = 30011;
inline constexpr PROPERTYID UIA_ClassNamePropertyId = 30012;
inline constexpr PROPERTYID UIA_IsControlElementPropertyId = 30016;
inline constexpr PROPERTYID UIA_IsContentElementPropertyId = 30017;
inline constexpr PROPERTYID UIA_IsPasswordPropertyId = 30019;
inline constexpr PROPERTYID UIA_NativeWindowHandlePropertyId = 30020;
inline constexpr PROPERTYID UIA_IsOffscreenPropertyId = 30022;
inline constexpr PROPERTYID UIA_IsTextPatternAvailablePropertyId = 30040;
inline constexpr PROPERTYID UIA_IsValuePatternAvailablePropertyId = 30043;
inline constexpr PROPERTYID UIA_ExpandCollapseExpandCollapseStatePropertyId = 30070;
inline constexpr PROPERTYID UIA_SelectionItemIsSelectedPropertyId = 30079;
inline constexpr PROPERTYID UIA_ToggleToggleStatePropertyId = 30086;
inline constexpr PROPERTYID UIA_LiveSettingPropertyId = 30135;
inline constexpr PROPERTYID UIA_LevelPropertyId = 30154;

// LiveSetting values: how urgently a change of the element is to be told.
enum LiveSetting {
    Off = 0,
    Polite = 1,
    Assertive = 2,
};

// A text attribute of the layer's own, beyond the system's identifiers: the places in a range
// where a line ends its block of text (a paragraph, a heading, the line before a displayed
// one), which the system's units (lines and paragraphs alike end at each line) cannot tell.
// VT_ARRAY | VT_I4: offsets in UTF-16 units from the range's start, each that of the line's
// break; unsupported where the provider does not know.
inline constexpr TEXTATTRIBUTEID kLayerBlockEndsAttributeId = 0x7A000101;

// ExpandCollapseState values.
enum ExpandCollapseState {
    ExpandCollapseState_Collapsed = 0,
    ExpandCollapseState_Expanded = 1,
    ExpandCollapseState_PartiallyExpanded = 2,
    ExpandCollapseState_LeafNode = 3,
};

// Control type identifiers.
inline constexpr CONTROLTYPEID UIA_ButtonControlTypeId = 50000;
inline constexpr CONTROLTYPEID UIA_CheckBoxControlTypeId = 50002;
inline constexpr CONTROLTYPEID UIA_ComboBoxControlTypeId = 50003;
inline constexpr CONTROLTYPEID UIA_EditControlTypeId = 50004;
inline constexpr CONTROLTYPEID UIA_HyperlinkControlTypeId = 50005;
inline constexpr CONTROLTYPEID UIA_ListItemControlTypeId = 50007;
inline constexpr CONTROLTYPEID UIA_ListControlTypeId = 50008;
inline constexpr CONTROLTYPEID UIA_MenuControlTypeId = 50009;
inline constexpr CONTROLTYPEID UIA_MenuBarControlTypeId = 50010;
inline constexpr CONTROLTYPEID UIA_MenuItemControlTypeId = 50011;
inline constexpr CONTROLTYPEID UIA_ProgressBarControlTypeId = 50012;
inline constexpr CONTROLTYPEID UIA_RadioButtonControlTypeId = 50013;
inline constexpr CONTROLTYPEID UIA_TabControlTypeId = 50018;
inline constexpr CONTROLTYPEID UIA_TabItemControlTypeId = 50019;
inline constexpr CONTROLTYPEID UIA_TextControlTypeId = 50020;
inline constexpr CONTROLTYPEID UIA_ToolBarControlTypeId = 50021;
inline constexpr CONTROLTYPEID UIA_TreeControlTypeId = 50023;
inline constexpr CONTROLTYPEID UIA_TreeItemControlTypeId = 50024;
inline constexpr CONTROLTYPEID UIA_CustomControlTypeId = 50025;
inline constexpr CONTROLTYPEID UIA_GroupControlTypeId = 50026;
inline constexpr CONTROLTYPEID UIA_DocumentControlTypeId = 50030;
inline constexpr CONTROLTYPEID UIA_WindowControlTypeId = 50032;
inline constexpr CONTROLTYPEID UIA_PaneControlTypeId = 50033;

// Event identifiers.
inline constexpr EVENTID UIA_StructureChangedEventId = 20002;
inline constexpr EVENTID UIA_AutomationFocusChangedEventId = 20005;
inline constexpr EVENTID UIA_Text_TextSelectionChangedEventId = 20014;

// Screen pixels.
struct UiaRect {
    double left;
    double top;
    double width;
    double height;
};
struct UiaPoint {
    double x;
    double y;
};

struct IRawElementProviderFragment;
struct IRawElementProviderFragmentRoot;
struct ITextRangeProvider;

struct IRawElementProviderSimple : IUnknown {
    virtual HRESULT get_ProviderOptions(ProviderOptions* pRetVal) = 0;
    virtual HRESULT GetPatternProvider(PATTERNID patternId, IUnknown** pRetVal) = 0;
    virtual HRESULT GetPropertyValue(PROPERTYID propertyId, VARIANT* pRetVal) = 0;
    virtual HRESULT get_HostRawElementProvider(IRawElementProviderSimple** pRetVal) = 0;
};

struct IRawElementProviderFragment : IUnknown {
    virtual HRESULT Navigate(NavigateDirection direction,
                             IRawElementProviderFragment** pRetVal) = 0;
    virtual HRESULT GetRuntimeId(SAFEARRAY** pRetVal) = 0;
    virtual HRESULT get_BoundingRectangle(UiaRect* pRetVal) = 0;
    virtual HRESULT GetEmbeddedFragmentRoots(SAFEARRAY** pRetVal) = 0;
    virtual HRESULT SetFocus() = 0;
    virtual HRESULT get_FragmentRoot(IRawElementProviderFragmentRoot** pRetVal) = 0;
};

struct IRawElementProviderFragmentRoot : IUnknown {
    virtual HRESULT ElementProviderFromPoint(double x, double y,
                                             IRawElementProviderFragment** pRetVal) = 0;
    virtual HRESULT GetFocus(IRawElementProviderFragment** pRetVal) = 0;
};

struct ITextProvider : IUnknown {
    virtual HRESULT GetSelection(SAFEARRAY** pRetVal) = 0;
    virtual HRESULT GetVisibleRanges(SAFEARRAY** pRetVal) = 0;
    virtual HRESULT RangeFromChild(IRawElementProviderSimple* childElement,
                                   ITextRangeProvider** pRetVal) = 0;
    virtual HRESULT RangeFromPoint(UiaPoint point, ITextRangeProvider** pRetVal) = 0;
    virtual HRESULT get_DocumentRange(ITextRangeProvider** pRetVal) = 0;
    virtual HRESULT get_SupportedTextSelection(SupportedTextSelection* pRetVal) = 0;
};

struct ITextRangeProvider : IUnknown {
    virtual HRESULT Clone(ITextRangeProvider** pRetVal) = 0;
    virtual HRESULT Compare(ITextRangeProvider* range, BOOL* pRetVal) = 0;
    virtual HRESULT CompareEndpoints(TextPatternRangeEndpoint endpoint,
                                     ITextRangeProvider* targetRange,
                                     TextPatternRangeEndpoint targetEndpoint, int* pRetVal) = 0;
    virtual HRESULT ExpandToEnclosingUnit(TextUnit unit) = 0;
    virtual HRESULT FindAttribute(TEXTATTRIBUTEID attributeId, VARIANT val, BOOL backward,
                                  ITextRangeProvider** pRetVal) = 0;
    virtual HRESULT FindText(BSTR text, BOOL backward, BOOL ignoreCase,
                             ITextRangeProvider** pRetVal) = 0;
    virtual HRESULT GetAttributeValue(TEXTATTRIBUTEID attributeId, VARIANT* pRetVal) = 0;
    virtual HRESULT GetBoundingRectangles(SAFEARRAY** pRetVal) = 0;
    virtual HRESULT GetEnclosingElement(IRawElementProviderSimple** pRetVal) = 0;
    virtual HRESULT GetText(int maxLength, BSTR* pRetVal) = 0;
    virtual HRESULT Move(TextUnit unit, int count, int* pRetVal) = 0;
    virtual HRESULT MoveEndpointByUnit(TextPatternRangeEndpoint endpoint, TextUnit unit, int count,
                                       int* pRetVal) = 0;
    virtual HRESULT MoveEndpointByRange(TextPatternRangeEndpoint endpoint,
                                        ITextRangeProvider* targetRange,
                                        TextPatternRangeEndpoint targetEndpoint) = 0;
    virtual HRESULT Select() = 0;
    virtual HRESULT AddToSelection() = 0;
    virtual HRESULT RemoveFromSelection() = 0;
    virtual HRESULT ScrollIntoView(BOOL alignToTop) = 0;
    virtual HRESULT GetChildren(SAFEARRAY** pRetVal) = 0;
};

struct IValueProvider : IUnknown {
    virtual HRESULT SetValue(LPCWSTR val) = 0;
    virtual HRESULT get_Value(BSTR* pRetVal) = 0;
    virtual HRESULT get_IsReadOnly(BOOL* pRetVal) = 0;
};

struct IInvokeProvider : IUnknown {
    virtual HRESULT Invoke() = 0;
};

// The identity of an accessible child: a buffer in task memory (CoTaskMemFree).
struct IAccIdentity : IUnknown {
    virtual HRESULT GetIdentityString(DWORD dwIDChild, BYTE** ppIDString,
                                      DWORD* pdwIDStringLen) = 0;
};

// What a window's procedure returns for WM_GETOBJECT with UiaRootObjectId: the provider is
// handed to the clients (and kept, counted, until the window withdraws it or is destroyed).
// A null provider withdraws the window's provider (the window is going away) and returns 0.
LRESULT UiaReturnRawElementProvider(HWND hwnd, WPARAM wParam, LPARAM lParam,
                                    IRawElementProviderSimple* el);
// The provider standing for a window itself (its handle, text and kind), which a root provider
// gives as its host. E_INVALIDARG for a handle that is no window.
HRESULT UiaHostProviderFromHwnd(HWND hwnd, IRawElementProviderSimple** ppProvider);
// Events; S_OK also when nobody listens. UIA_Text_TextSelectionChangedEventId tells the clients
// that the selection (and with it where reading goes on) changed; UIA_AutomationFocusChangedEventId
// that the element took the keyboard focus. A structure change of ChildrenInvalidated makes the
// clients read the element's children again.
HRESULT UiaRaiseAutomationEvent(IRawElementProviderSimple* pProvider, EVENTID id);
HRESULT UiaRaiseStructureChangedEvent(IRawElementProviderSimple* pProvider,
                                      StructureChangeType structureChangeType, int* pRuntimeId,
                                      int cRuntimeIdLen);
// The value an attribute has when the provider does not support it: one object for the process,
// compared by identity.
HRESULT UiaGetReservedNotSupportedValue(IUnknown** punkNotSupportedValue);
