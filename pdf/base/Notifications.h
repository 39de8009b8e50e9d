// Notification windows: short messages and progress reports stacked in the top-left corner of a
// viewer window's canvas, dismissed by a timer, by their close box, by a newer notification of
// their group or by their owner.
#pragma once

#include "pdf/base/ProgressUpdateUI.h"
#include "pdf/base/Vec.h"
#include "pdf/base/WinUtil.h"
#include "platform/core/WinTypes.h"

class NotificationWnd;

// The owner of notifications, told when the user or the timer closes one.
class NotificationWndCallback {
public:
    virtual void RemoveNotification(NotificationWnd* wnd) = 0;
    virtual ~NotificationWndCallback() = default;
};

inline constexpr const WCHAR* kNotificationWndClass = u"PALISOR_PDF_NOTIFICATION_WINDOW";
// The groups whose notifications replace each other.
inline constexpr int NG_RESPONSE_TO_ACTION = 1;
inline constexpr int NG_FIND_PROGRESS = 2;
inline constexpr int NG_PAGE_INFO_HELPER = 4;
inline constexpr int NG_STRESS_TEST_BENCHMARK = 5;
inline constexpr int NG_STRESS_TEST_SUMMARY = 6;

inline constexpr UINT_PTR kNotificationTimeoutTimer = 1;
inline constexpr UINT kNotificationTimeoutMs = 3000;
// Window-relative layout: the stack's margin, the gap between notifications, the close box.
inline constexpr int kNotificationMargin = 8;
inline constexpr int kCloseBoxSize = 16;
inline constexpr int kCloseBoxRightInset = 22;
inline constexpr int kCloseBoxTop = 6;

class NotificationWnd : public ProgressUpdateUI {
public:
    // A progress notification has a close box and reports with progressMessage ("%d of %d").
    NotificationWnd(NotificationWndCallback* cb, bool hasProgress, bool hasCloseButton,
                    bool highlight, const WCHAR* progressMessage = nullptr);
    // Destroys the window and the font.
    ~NotificationWnd() override;
    NotificationWnd(const NotificationWnd&) = delete;
    NotificationWnd& operator=(const NotificationWnd&) = delete;

    bool Create(HWND parent, const WCHAR* text);
    void ResizeToText(const WCHAR* text, bool firstSizing);
    void UpdateProgress(int current, int total) override;
    bool WasCanceled() override { return isCanceled; }
    // The close box in client coordinates, edges included.
    bool IsOverCloseBox(POINT client) const;

    HWND hwnd = nullptr;
    bool hasProgress = false;
    bool hasCloseButton = false;
    HFONT font = nullptr;
    bool highlight = false;
    NotificationWndCallback* callback = nullptr;
    bool isCanceled = false;
    int progressCurrent = 0;
    int progressTotal = 0;
    int progress = 0; // percent
    int progressWidth = 0;
    WCHAR* progressMessage = nullptr;
    int groupId = 0;
};

class Notifications : public NotificationWndCallback {
public:
    Notifications() = default;
    // Deletes the notifications still shown.
    ~Notifications() override;
    Notifications(const Notifications&) = delete;
    Notifications& operator=(const Notifications&) = delete;

    // Replaces the group's earlier notifications and stacks wnd below the last one.
    void Add(NotificationWnd* wnd, int groupId = 0);
    // Takes wnd out of the stack (not deleted) and closes the gap.
    void Remove(NotificationWnd* wnd);
    // Removes and deletes wnd when it is in the stack.
    void RemoveNotification(NotificationWnd* wnd) override;
    void RemoveForGroup(int groupId);
    NotificationWnd* GetForGroup(int groupId) const;
    bool Contains(const NotificationWnd* wnd) const
    {
        return wnds.Find(const_cast<NotificationWnd*>(wnd)) >= 0;
    }
    void MoveBelow(NotificationWnd* prev, NotificationWnd* wnd);
    int GetWindowPosition(NotificationWnd* wnd) const;
    // Back to the left margin, each keeping its height in the stack (after the canvas resized).
    void Relayout();

    Vec<NotificationWnd*> wnds;
};

// A message in the stack: dismissed after 3 seconds when autoDismiss, else by its close box.
NotificationWnd* ShowNotification(Notifications& stack, HWND canvas, const WCHAR* text,
                                  bool autoDismiss, bool highlight, int groupId);
LRESULT NotificationWndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
ATOM RegisterNotificationWndClass(HINSTANCE hinst);
// From one window's client coordinates to another's (null: the screen), normalised.
RectI MapRectToWindow(RectI r, HWND from, HWND to);
