// The test control's interfaces, as a page's script and the tests see them.
#pragma once

#include "platform/com/ComInterfaces.h"

// {5D1E0C2A-7B3F-4E61-9A8D-2C4B6E8F0A11}
inline constexpr CLSID CLSID_TestControl = {
    0x5D1E0C2A, 0x7B3F, 0x4E61, {0x9A, 0x8D, 0x2C, 0x4B, 0x6E, 0x8F, 0x0A, 0x11}};
// {5D1E0C2A-7B3F-4E61-9A8D-2C4B6E8F0A12}
inline constexpr CLSID CLSID_TestHelper = {
    0x5D1E0C2A, 0x7B3F, 0x4E61, {0x9A, 0x8D, 0x2C, 0x4B, 0x6E, 0x8F, 0x0A, 0x12}};
// {5D1E0C2A-7B3F-4E61-9A8D-2C4B6E8F0A21}
inline constexpr IID IID_ITestControl = {
    0x5D1E0C2A, 0x7B3F, 0x4E61, {0x9A, 0x8D, 0x2C, 0x4B, 0x6E, 0x8F, 0x0A, 0x21}};
// {5D1E0C2A-7B3F-4E61-9A8D-2C4B6E8F0A22}
inline constexpr IID DIID_ITestControlEvents = {
    0x5D1E0C2A, 0x7B3F, 0x4E61, {0x9A, 0x8D, 0x2C, 0x4B, 0x6E, 0x8F, 0x0A, 0x22}};

inline constexpr const char16_t* kTestControlProgID = u"Zelvane.TestControl.1";
inline constexpr const char16_t* kTestControlCurrentProgID = u"Zelvane.TestControl";
inline constexpr const char16_t* kTestHelperProgID = u"Zelvane.TestHelper";

// Dispids of the control's members.
enum TestControlDispid : DISPID {
    DISPID_TC_ADD = 1,
    DISPID_TC_CONCAT = 2,
    DISPID_TC_SCALE = 3,
    DISPID_TC_NEGATE = 4,
    DISPID_TC_DESCRIBE = 5,
    DISPID_TC_GREET = 6,
    DISPID_TC_SPLIT = 7,
    DISPID_TC_FAIL = 8,
    DISPID_TC_CAPTION = 9,
    DISPID_TC_RAISENOTIFY = 10,
    DISPID_TC_RAISEASK = 11,
    DISPID_TC_MAKEHELPER = 12,
    DISPID_TC_CREATEBYPROGID = 13,
    DISPID_TC_COMSTATE = 14,
    DISPID_TC_LOADED = 15,
};

// Events: Notify(LONG n, BSTR text); Ask(BSTR question, BSTR* answer) whose answer is the
// handler's return value when it is text, else what it wrote to answer.
inline constexpr DISPID DISPID_TCE_NOTIFY = 1;
inline constexpr DISPID DISPID_TCE_ASK = 2;

// Dual interface.
struct ITestControl : IDispatch {
    virtual HRESULT Add(LONG a, LONG b, LONG* pSum) = 0;
    virtual HRESULT Concat(BSTR a, BSTR b, BSTR* pResult) = 0;
    virtual HRESULT Scale(DOUBLE x, FLOAT factor, DOUBLE* pResult) = 0;
    virtual HRESULT Negate(VARIANT_BOOL b, VARIANT_BOOL* pResult) = 0;
    virtual HRESULT Describe(VARIANT v, BSTR* pText) = 0;
    virtual HRESULT Greet(BSTR name, VARIANT title, BSTR* pText) = 0;
    virtual HRESULT Split(LONG n, LONG* pHalf, BSTR* pText, LONG* pRest) = 0;
    virtual HRESULT Fail(LONG hr) = 0;
    virtual HRESULT get_Caption(BSTR* pCaption) = 0;
    virtual HRESULT put_Caption(BSTR caption) = 0;
    virtual HRESULT RaiseNotify(LONG n, BSTR text, LONG* pLastResult) = 0;
    virtual HRESULT RaiseAsk(BSTR question, BSTR* pAnswer) = 0;
    virtual HRESULT MakeHelper(LONG start, IDispatch** ppHelper) = 0;
    virtual HRESULT CreateByProgID(BSTR progId, LONG* pResult) = 0;
    virtual HRESULT ComState(LONG* pResult) = 0;
    virtual HRESULT get_Loaded(BSTR* pText) = 0;
};

// The windowed control of the same module: activated in place by a container, it draws a known
// pattern (four quadrants) in a child window filling it, records what its window is told, counts
// what its WH_GETMESSAGE hook sees of its windows, and raises the Ask event inside a method.
// {5D1E0C2A-7B3F-4E61-9A8D-2C4B6E8F0A13}
inline constexpr CLSID CLSID_TestWindowed = {
    0x5D1E0C2A, 0x7B3F, 0x4E61, {0x9A, 0x8D, 0x2C, 0x4B, 0x6E, 0x8F, 0x0A, 0x13}};
// {5D1E0C2A-7B3F-4E61-9A8D-2C4B6E8F0A23}
inline constexpr IID IID_ITestWindowed = {
    0x5D1E0C2A, 0x7B3F, 0x4E61, {0x9A, 0x8D, 0x2C, 0x4B, 0x6E, 0x8F, 0x0A, 0x23}};
inline constexpr const char16_t* kTestWindowedProgID = u"Zelvane.TestWindowed";
// What the class declares under MiscStatus: recompose on resize, no linking inside, inside-out,
// active when visible, client site first.
inline constexpr DWORD kTestWindowedMiscStatus = 131473;
inline constexpr const char16_t* kTestWindowedClass = u"ZelvaneTestWindowed";
inline constexpr const char16_t* kTestWindowedChildClass = u"ZelvaneTestWindowedChild";
// The cursor over the pattern: a magenta square of this side, 4 pixels of it see-through all
// round, its hot spot in the middle.
inline constexpr int kTestWindowedCursorSide = 24;
inline constexpr DWORD kTestWindowedCursorColor = 0xFF00FF;
// The quadrants, clockwise from the top left.
inline constexpr DWORD kTestWindowedColors[4] = {0x0000FF, 0x00FF00, 0xFFFFFF, 0xFF0000};

enum TestWindowedDispid : DISPID {
    DISPID_TW_MESSAGES = 1,
    DISPID_TW_ASK = 2,
    DISPID_TW_HOOKSEEN = 3,
    DISPID_TW_CLEAR = 4,
};

struct ITestWindowed : IDispatch {
    // What the window was told since the last Clear, each entry ended by ";": "create",
    // "size WxH", "setfocus", "killfocus", "click X,Y" (control client coordinates), "destroy".
    virtual HRESULT get_Messages(BSTR* pText) = 0;
    // Raises Ask (DISPID_TCE_ASK) with the question and returns the page's answer.
    virtual HRESULT Ask(BSTR question, BSTR* pAnswer) = 0;
    virtual HRESULT get_HookSeen(LONG* pCount) = 0;
    virtual HRESULT Clear() = 0;
};
