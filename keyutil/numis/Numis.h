// The serial-number control's identities: the class, its property page, its type library and
// its dispatch-only interface.
#pragma once

#include "platform/com/ComInterfaces.h"
#include "platform/oleaut/TypeLibRegistration.h"

// {6DB9B7D1-C41A-4679-AD35-6F2131DA0134}
inline constexpr CLSID CLSID_Numis = {
    0x6DB9B7D1, 0xC41A, 0x4679, {0xAD, 0x35, 0x6F, 0x21, 0x31, 0xDA, 0x01, 0x34}};
// {EB727233-6615-496F-9095-AF9C9E9C65FD}
inline constexpr CLSID CLSID_NumisPropPage = {
    0xEB727233, 0x6615, 0x496F, {0x90, 0x95, 0xAF, 0x9C, 0x9E, 0x9C, 0x65, 0xFD}};
// {EDEB9796-3A76-4D6E-BC3D-5A6B1415062E}
inline constexpr GUID LIBID_NumisLib = {
    0xEDEB9796, 0x3A76, 0x4D6E, {0xBC, 0x3D, 0x5A, 0x6B, 0x14, 0x15, 0x06, 0x2E}};
// {556EECA1-A6D7-4276-ADF7-4AB0B2D594AB}
inline constexpr IID DIID__DNumis = {
    0x556EECA1, 0xA6D7, 0x4276, {0xAD, 0xF7, 0x4A, 0xB0, 0xB2, 0xD5, 0x94, 0xAB}};
// {6B9234CF-FD6F-42A3-BF5E-6F8C37CF3579}: declared, never fired.
inline constexpr IID DIID__DNumisEvents = {
    0x6B9234CF, 0xFD6F, 0x42A3, {0xBF, 0x5E, 0x6F, 0x8C, 0x37, 0xCF, 0x35, 0x79}};

inline constexpr DISPID DISPID_ABOUTBOX = -552;
inline constexpr DISPID DISPID_GETUNUMIS = 1;

// OLEMISC_ACTIVATEWHENVISIBLE | OLEMISC_SETCLIENTSITEFIRST | OLEMISC_INSIDEOUT |
// OLEMISC_CANTLINKINSIDE | OLEMISC_RECOMPOSEONRESIZE
inline constexpr DWORD NUMIS_MISC_STATUS = 0x20191;

extern const TYPELIB_DESCRIPTION kNumisLib;
