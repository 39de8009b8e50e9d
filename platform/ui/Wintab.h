// Pen tablets. Programs load "Wintab32.dll" by name and bind its functions with GetProcAddress;
// the layer registers that name as a built-in library whose tablets are the display's pen and
// eraser devices that report pressure (under the presenter) and the devices a test adds.
//
// A tablet's axes: x from 0 (left) to DVC_X's maximum, y from 0 (bottom) to DVC_Y's maximum,
// pressure from 0 to DVC_NPRESSURE's maximum. Every tablet covers the last monitor of the
// layer's list (a pen display beside the main screen, or the one screen). A context maps the
// input extent linearly onto its output extent; a negative output height turns y downwards.
// Packets go to an enabled context that asked for messages (CXO_MESSAGES) as WT_PACKET (the
// context's message base + 0) with the packet's serial number and the context.
#pragma once

#include "platform/core/WinTypes.h"
#include "platform/ui/WinUser.h"

struct HCTX__;
using HCTX = HCTX__*;
using LPINT = int*;
using WTPKT = DWORD;
using FIX32 = DWORD;

inline constexpr UINT WT_DEFBASE = 0x7FF0;
inline constexpr UINT WT_PACKET = WT_DEFBASE + 0;

// WTInfoA categories and indexes.
inline constexpr UINT WTI_INTERFACE = 1;
inline constexpr UINT WTI_STATUS = 2;
inline constexpr UINT WTI_DEFCONTEXT = 3;
inline constexpr UINT WTI_DEFSYSCTX = 4;
inline constexpr UINT WTI_DEVICES = 100;
inline constexpr UINT IFC_WINTABID = 1;
inline constexpr UINT IFC_SPECVERSION = 2;
inline constexpr UINT IFC_IMPLVERSION = 3;
inline constexpr UINT IFC_NDEVICES = 4;
inline constexpr UINT IFC_NCURSORS = 5;
inline constexpr UINT DVC_NAME = 1;
inline constexpr UINT DVC_PKTDATA = 6;
inline constexpr UINT DVC_X = 12;
inline constexpr UINT DVC_Y = 13;
inline constexpr UINT DVC_Z = 14;
inline constexpr UINT DVC_NPRESSURE = 15;

// Context options.
inline constexpr UINT CXO_SYSTEM = 0x0001;
inline constexpr UINT CXO_PEN = 0x0002;
inline constexpr UINT CXO_MESSAGES = 0x0004;

// Packet fields, laid out in a packet in this order (each 32 bits; the context pointer-sized).
inline constexpr WTPKT PK_CONTEXT = 0x0001;
inline constexpr WTPKT PK_STATUS = 0x0002;
inline constexpr WTPKT PK_TIME = 0x0004;
inline constexpr WTPKT PK_CHANGED = 0x0008;
inline constexpr WTPKT PK_SERIAL_NUMBER = 0x0010;
inline constexpr WTPKT PK_CURSOR = 0x0020;
inline constexpr WTPKT PK_BUTTONS = 0x0040;
inline constexpr WTPKT PK_X = 0x0080;
inline constexpr WTPKT PK_Y = 0x0100;
inline constexpr WTPKT PK_Z = 0x0200;
inline constexpr WTPKT PK_NORMAL_PRESSURE = 0x0400;

inline constexpr int LCNAMELEN = 40;

struct AXIS {
    LONG axMin;
    LONG axMax;
    UINT axUnits;
    FIX32 axResolution;
};

struct LOGCONTEXTA {
    char lcName[LCNAMELEN];
    UINT lcOptions;
    UINT lcStatus;
    UINT lcLocks;
    UINT lcMsgBase;
    UINT lcDevice;
    UINT lcPktRate;
    WTPKT lcPktData;
    WTPKT lcPktMode;
    WTPKT lcMoveMask;
    DWORD lcBtnDnMask;
    DWORD lcBtnUpMask;
    LONG lcInOrgX;
    LONG lcInOrgY;
    LONG lcInOrgZ;
    LONG lcInExtX;
    LONG lcInExtY;
    LONG lcInExtZ;
    LONG lcOutOrgX;
    LONG lcOutOrgY;
    LONG lcOutOrgZ;
    LONG lcOutExtX;
    LONG lcOutExtY;
    LONG lcOutExtZ;
    FIX32 lcSensX;
    FIX32 lcSensY;
    FIX32 lcSensZ;
    BOOL lcSysMode;
    int lcSysOrgX;
    int lcSysOrgY;
    int lcSysExtX;
    int lcSysExtY;
    FIX32 lcSysSensX;
    FIX32 lcSysSensY;
};
using LPLOGCONTEXTA = LOGCONTEXTA*;

// The entry points' types, as callers bind them by name.
using WTINFOA = UINT (*)(UINT wCategory, UINT nIndex, LPVOID lpOutput);
using WTOPENA = HCTX (*)(HWND hWnd, LPLOGCONTEXTA lpLogCtx, BOOL fEnable);
using WTGETA = BOOL (*)(HCTX hCtx, LPLOGCONTEXTA lpLogCtx);
using WTSETA = BOOL (*)(HCTX hCtx, LPLOGCONTEXTA lpLogCtx);
using WTCLOSE = BOOL (*)(HCTX hCtx);
using WTENABLE = BOOL (*)(HCTX hCtx, BOOL fEnable);
using WTPACKET = BOOL (*)(HCTX hCtx, UINT wSerial, LPVOID lpPkt);
using WTOVERLAP = BOOL (*)(HCTX hCtx, BOOL fToTop);
using WTSAVE = BOOL (*)(HCTX hCtx, LPVOID lpSaveInfo);
using WTCONFIG = BOOL (*)(HCTX hCtx, HWND hWnd);
using WTRESTORE = HCTX (*)(HWND hWnd, LPVOID lpSaveInfo, BOOL fEnable);
using WTEXTSET = BOOL (*)(HCTX hCtx, UINT wExt, LPVOID lpData);
using WTEXTGET = BOOL (*)(HCTX hCtx, UINT wExt, LPVOID lpData);
using WTQUEUESIZESET = BOOL (*)(HCTX hCtx, int nPkts);
using WTDATAPEEK = int (*)(HCTX hCtx, UINT wBegin, UINT wEnd, int cMaxPkts, LPVOID lpPkts,
                           LPINT lpNPkts);
using WTPACKETSGET = int (*)(HCTX hCtx, int cMaxPkts, LPVOID lpPkts);

// The library's name, as programs load it.
inline constexpr WCHAR WINTAB_LIBRARY_NAME[] = u"Wintab32.dll";

// ---------------------------------------------------------------------------------------------
// Test interface: a software tablet that tests drive headless and on a display without a pen.

// Adds a tablet with the axis maxima (each at least 1); its index among the tablets (after the
// display's pens). The name is kept up to 31 bytes.
UINT AddSoftwareTablet(const char* pszName, LONG lMaxX, LONG lMaxY, LONG lMaxPressure);
// Removes every tablet the tests added.
void RemoveSoftwareTablets();
// A packet of the software tablet (or a display's pen) at a screen point: the time stamp in
// milliseconds, the pen buttons held (bit 0 the tip), the pressure on the tablet's own scale.
// Goes to the context on top that is enabled; FALSE when no context takes it.
BOOL InjectTabletPacket(DWORD dwTime, DWORD dwButtons, POINT ptScreen, UINT uPressure);
// Makes GetProcAddress of the library answer null for one name (null: every name is found
// again), as a library of another version would.
void SetWintabMissingEntryPoint(const char* pszName);
