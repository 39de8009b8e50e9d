// The seal maker's in-process control: the seal-maker agent behind the dual interface
// ITesselAgent of the class TesselAgent, one agent per COM object. Each method's HRESULT is the
// agent's code, so a page sees a failure as an exception and reads its text through
// GetLastErrorDesc. The control tells every page it is safe for scripting and initialisation.
#pragma once

#include "platform/com/ComInterfaces.h"
#include "platform/oleaut/TypeLibRegistration.h"

// {7C927B61-DB29-43D8-BCF2-34D2604DC9C1}
inline constexpr GUID LIBID_OrvellaLib = {
    0x7C927B61, 0xDB29, 0x43D8, {0xBC, 0xF2, 0x34, 0xD2, 0x60, 0x4D, 0xC9, 0xC1}};
// {34BA8F2A-7C92-4A4A-8450-AAD0571CD2DE}
inline constexpr CLSID CLSID_TesselAgent = {
    0x34BA8F2A, 0x7C92, 0x4A4A, {0x84, 0x50, 0xAA, 0xD0, 0x57, 0x1C, 0xD2, 0xDE}};
// {B8668573-DA43-4301-81D9-519AEED1D556}
inline constexpr IID IID_ITesselAgent = {
    0xB8668573, 0xDA43, 0x4301, {0x81, 0xD9, 0x51, 0x9A, 0xEE, 0xD1, 0xD5, 0x56}};

inline constexpr DISPID DISPID_SETP11NAME = 1;
inline constexpr DISPID DISPID_GETSEALCOUNT = 2;
inline constexpr DISPID DISPID_SETCSPNAME = 3;
inline constexpr DISPID DISPID_UPDATESEAL = 4;
inline constexpr DISPID DISPID_GETLASTERRORDESC = 99;

struct ITesselAgent : public IDispatch {
    // "method SetP11Name"
    virtual HRESULT SetP11Name(BSTR bstrP11Name) = 0;
    // "method GetSealCount"
    virtual HRESULT GetSealCount(LONG* lSealCount) = 0;
    // "method SetCSPName"
    virtual HRESULT SetCSPName(BSTR bstrCSPName) = 0;
    // "method UpdateSeal"
    virtual HRESULT UpdateSeal(VARIANT_BOOL* pbSuccess) = 0;
    // "method GetLastErrorDesc"
    virtual HRESULT GetLastErrorDesc(BSTR* pbstrErrorDesc) = 0;
};

// The module's type library, registered with the server.
extern const TYPELIB_DESCRIPTION kOrvellaTypeLib;
