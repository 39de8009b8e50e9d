// Makes a dialog resizable: listed controls move or stretch with the change of the dialog's
// client size, the dialog cannot be made smaller than it was created, and a size grip sits in
// its bottom-right corner.
#pragma once

#include "platform/ui/WinUser.h"

// How a control follows the dialog's size.
inline constexpr DWORD DS_MoveX = 1;
inline constexpr DWORD DS_MoveY = 2;
inline constexpr DWORD DS_SizeX = 4;
inline constexpr DWORD DS_SizeY = 8;
// Flags of the pair that ends an item list.
inline constexpr DWORD DS_EndList = 0xFFFFFFFF;

struct DialogSizerItem {
    int id;
    DWORD flags;
};

class DialogSizer {
public:
    // Replaces a sizer the dialog already has; false (the dialog left unchanged) when memory
    // is short.
    static bool Install(HWND hwnd, const DialogSizerItem* items, bool showGrip = true);
    static LRESULT WndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

private:
    DialogSizer() = default;
    void OnSize(int width, int height, HWND hwnd);
    void UpdateGripper();
    void DrawGripper(HDC hdc);
    void Detach();

    int itemCount = 0;
    DialogSizerItem* items = nullptr;
    SIZE windowSize{};
    SIZE clientSize{};
    bool maximised = false;
    HWND hwnd = nullptr;
    WNDPROC prevWndProc = nullptr;
    RECT grip{};
    bool showGrip = false;
};
