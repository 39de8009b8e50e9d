// The document-properties window: name and value rows about the open document, in a small
// top-level window of its own, one per viewer frame.
#pragma once

#include "pdf/base/Vec.h"
#include "platform/ui/WinGdi.h"
#include "platform/ui/WinUser.h"

struct PropertyEl {
    const WCHAR* leftTxt; // the name, a translated text
    WCHAR* rightTxt;      // the value, owned
    RECT leftPos;         // name and value rectangles in the client area (set by UpdateLayout)
    RECT rightPos;
};

class PropertiesLayout : public Vec<PropertyEl*> {
public:
    PropertiesLayout() = default;
    ~PropertiesLayout() override;
    PropertiesLayout(const PropertiesLayout&) = delete;
    PropertiesLayout& operator=(const PropertiesLayout&) = delete;

    // Takes the value; a null or empty one is freed and adds no row.
    void AddProperty(const WCHAR* key, WCHAR* value);
    // Places the rows and gives the client size they need.
    void UpdateLayout(HDC hdc, SIZE* size);
    // Frees the rows and the layout itself.
    void Delete();

    HWND hwnd = nullptr;
    HWND hwndParent = nullptr;
};

// The layouts of the open properties windows, in creation order.
extern Vec<PropertiesLayout*> gPropertiesWindows;

inline constexpr const WCHAR* PROPERTIES_CLASS_NAME = u"PALISOR_PDF_PROPERTIES";
// The command that copies the rows as text.
inline constexpr WPARAM IDM_COPY_SELECTION = 416;

// Creates, sizes and shows the window for the layout over the frame window; the layout joins
// gPropertiesWindows and lives until the window is destroyed. False when no window could be
// created (the layout is then still the caller's).
bool CreatePropertiesWindow(HWND hwndFrame, PropertiesLayout* layout);
PropertiesLayout* FindPropertiesLayout(HWND hwnd);
bool RemovePropertiesLayout(Vec<PropertiesLayout*>& list, PropertiesLayout* layout);
LRESULT PropertiesWndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
void PaintPropertiesWindow(HWND hwnd);
void DrawProperties(HWND hwnd, HDC hdc);
// The rows as copied: "name value\r\n" each, in order.
WCHAR* GetPropertiesText(const PropertiesLayout* layout);
// Command 416 of the window: its rows, one "%s %s\r\n" line each, on the clipboard.
bool CopyPropertiesText(HWND hwnd);
