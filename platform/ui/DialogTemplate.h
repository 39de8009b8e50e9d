// Dialog templates held as RT_DIALOG resources. A deliverable writes them by hand in its res/
// sources as a DIALOG_TEMPLATE_DESC (sizes in dialog units, as in a resource script) and
// registers the address with cbData = sizeof(DIALOG_TEMPLATE_DESC), one entry per language.
#pragma once

#include "platform/resources/Resources.h"
#include "platform/ui/WinUser.h"

#define RT_DIALOG MAKEINTRESOURCEW(RT_DIALOG_ID)

// Claims a dialog id in the module that links the template, next to its registration: a second
// template of the id in one module fails the link ("multiple definition of
// zelvane_dialog_149"), as a lookup would find only one of the two.
#define DIALOG_RESOURCE_ID(id, number)                                                             \
    static_assert((id) == (number), #id " is not " #number);                                       \
    extern "C" [[gnu::visibility("hidden"), gnu::used]] const char zelvane_dialog_##number = 0

// Guards against a resource of the right type and size but another layout.
inline constexpr DWORD DIALOG_TEMPLATE_SIGNATURE = 0x544C4744; // "DGLT"

struct DIALOG_ITEM_DESC {
    LPCWSTR
    lpszClass; // u"Button", u"Static", u"Edit", u"ListBox", u"ComboBox" or a registered class
    LPCWSTR lpszText; // null for none
    int nId;
    short x;
    short y;
    short cx;
    short cy;
    DWORD dwStyle; // WS_CHILD is implied; include WS_VISIBLE for a visible control
    DWORD dwExStyle;
};

struct DIALOG_TEMPLATE_DESC {
    DWORD dwSignature; // DIALOG_TEMPLATE_SIGNATURE
    DWORD dwStyle;
    DWORD dwExStyle;
    short x;
    short y;
    short cx; // client width in dialog units
    short cy; // client height in dialog units
    LPCWSTR lpszCaption;
    LPCWSTR lpszFontFace; // used with DS_SETFONT
    WORD wPointSize;
    const DIALOG_ITEM_DESC* pItems;
    UINT cItems;
};

HWND CreateDialogIndirectParamW(HINSTANCE hInstance, const DIALOG_TEMPLATE_DESC* lpTemplate,
                                HWND hWndParent, DLGPROC lpDialogFunc, LPARAM dwInitParam);
INT_PTR DialogBoxIndirectParamW(HINSTANCE hInstance, const DIALOG_TEMPLATE_DESC* hDialogTemplate,
                                HWND hWndParent, DLGPROC lpDialogFunc, LPARAM dwInitParam);

// The template of a resource, checked for its signature and size; null when absent or malformed
// (last error ERROR_RESOURCE_NAME_NOT_FOUND or ERROR_INVALID_DATA).
const DIALOG_TEMPLATE_DESC* LoadDialogTemplate(HINSTANCE hInstance, LPCWSTR lpTemplateName);

// The resource id a dialog was created from (0 for an in-memory template).
UINT GetDialogTemplateId(HWND hDlg);
