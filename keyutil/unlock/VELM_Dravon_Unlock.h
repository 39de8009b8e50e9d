// The PIN-unlock control's identities: the class, its property page, its type library and its
// dispatch-only interface, whose four methods a page calls by these dispatch ids.
#pragma once

#include "platform/com/ComInterfaces.h"
#include "platform/oleaut/TypeLibRegistration.h"

// {54E8A6FE-0F00-4954-BB8B-A83EA0F6ABCD}
inline constexpr CLSID CLSID_VELM_Dravon_Unlock = {
    0x54E8A6FE, 0x0F00, 0x4954, {0xBB, 0x8B, 0xA8, 0x3E, 0xA0, 0xF6, 0xAB, 0xCD}};
// {CE2F0087-BE66-415C-988D-579E9781DFF0}
inline constexpr CLSID CLSID_VELM_Dravon_UnlockPropPage = {
    0xCE2F0087, 0xBE66, 0x415C, {0x98, 0x8D, 0x57, 0x9E, 0x97, 0x81, 0xDF, 0xF0}};
// {B1E52FA4-C5F3-4B19-9BC0-87A043D8C2A7}
inline constexpr GUID LIBID_VELM_Dravon_UnlockLib = {
    0xB1E52FA4, 0xC5F3, 0x4B19, {0x9B, 0xC0, 0x87, 0xA0, 0x43, 0xD8, 0xC2, 0xA7}};
// {5BF2AC2B-5D02-4C0B-8511-4D04621F3B96}
inline constexpr IID DIID__DVELM_Dravon_Unlock = {
    0x5BF2AC2B, 0x5D02, 0x4C0B, {0x85, 0x11, 0x4D, 0x04, 0x62, 0x1F, 0x3B, 0x96}};
// {61664782-6788-43D8-9041-2B8E1D65BB07}: declared, never fired.
inline constexpr IID DIID__DVELM_Dravon_UnlockEvents = {
    0x61664782, 0x6788, 0x43D8, {0x90, 0x41, 0x2B, 0x8E, 0x1D, 0x65, 0xBB, 0x07}};

inline constexpr DISPID DISPID_UKEYGETCHALLENGE = 1;
inline constexpr DISPID DISPID_UKEYVERIFYUNLOCK = 2;
inline constexpr DISPID DISPID_CHECKUKEYNUM = 3;
inline constexpr DISPID DISPID_CHECKUNLOCK = 4;

// OLEMISC_SETCLIENTSITEFIRST | OLEMISC_INSIDEOUT | OLEMISC_CANTLINKINSIDE |
// OLEMISC_RECOMPOSEONRESIZE
inline constexpr DWORD VELM_DRAVON_UNLOCK_MISC_STATUS = 0x20091;

extern const TYPELIB_DESCRIPTION kVELM_Dravon_UnlockLib;
