// The COM interfaces the controls and their containers speak. Each is an abstract class whose
// virtual functions stand in the Windows order (IUnknown's first), so its table is laid out as
// the Windows one is; like the Windows declarations they have no virtual destructor, an object
// is freed by its own final Release.
#pragma once

#include "platform/core/WinError.h"
#include "platform/core/WinTypes.h"
#include "platform/oleaut/Variant.h"

using REFGUID = const GUID&;
using REFIID = const IID&;
using REFCLSID = const CLSID&;
using LPCLSID = CLSID*;
using LPIID = IID*;

// Interface identifiers.
inline constexpr GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
inline constexpr IID IID_NULL = GUID_NULL;
inline constexpr CLSID CLSID_NULL = GUID_NULL;
// Interface identifiers are compared by value across module boundaries, so one changed digit makes
// QueryInterface calls from other modules miss the interface.
inline constexpr IID IID_IUnknown = {
    0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IClassFactory = {
    0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IPersist = {
    0x0000010C, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IDispatch = {
    0x00020400, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_ITypeInfo = {
    0x00020401, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IErrorInfo = {
    0x1CF2B120, 0x547D, 0x101B, {0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19}};
inline constexpr IID IID_ICreateErrorInfo = {
    0x22F03340, 0x547D, 0x101B, {0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19}};
inline constexpr IID IID_ISupportErrorInfo = {
    0xDF0B3D60, 0x548F, 0x101B, {0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19}};
inline constexpr IID IID_IConnectionPointContainer = {
    0xB196B284, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
inline constexpr IID IID_IEnumConnectionPoints = {
    0xB196B285, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
inline constexpr IID IID_IConnectionPoint = {
    0xB196B286, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
inline constexpr IID IID_IEnumConnections = {
    0xB196B287, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
inline constexpr IID IID_IObjectSafety = {
    0xCB5BDC81, 0x93C1, 0x11CF, {0x8F, 0x20, 0x00, 0x80, 0x5F, 0x2C, 0xD0, 0x64}};
inline constexpr IID IID_IPropertyBag = {
    0x55272A00, 0x42CB, 0x11CE, {0x81, 0x35, 0x00, 0xAA, 0x00, 0x4B, 0xB8, 0x51}};
inline constexpr IID IID_IErrorLog = {
    0x3127CA40, 0x446E, 0x11CE, {0x81, 0x35, 0x00, 0xAA, 0x00, 0x4B, 0xB8, 0x51}};
inline constexpr IID IID_IPersistPropertyBag = {
    0x37D84F60, 0x42CB, 0x11CE, {0x81, 0x35, 0x00, 0xAA, 0x00, 0x4B, 0xB8, 0x51}};

// Compares the whole value. The IID and CLSID variants below do the same test and differ just in
// what they tell the reader.
inline bool IsEqualGUID(REFGUID a, REFGUID b)
{
    return a == b;
}
inline bool IsEqualIID(REFIID a, REFIID b)
{
    return a == b;
}
inline bool IsEqualCLSID(REFCLSID a, REFCLSID b)
{
    return a == b;
}

// COM errors.
inline constexpr HRESULT RPC_E_CHANGED_MODE = ZELVANE_HR(0x80010106);
// The codes in this group have the top bit set, so as signed HRESULT values they are negative,
// which is what FAILED tests.
inline constexpr HRESULT CLASS_E_NOAGGREGATION = ZELVANE_HR(0x80040110);
inline constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = ZELVANE_HR(0x80040111);
inline constexpr HRESULT REGDB_E_READREGDB = ZELVANE_HR(0x80040150);
inline constexpr HRESULT REGDB_E_CLASSNOTREG = ZELVANE_HR(0x80040154);
inline constexpr HRESULT CO_E_NOTINITIALIZED = ZELVANE_HR(0x800401F0);
inline constexpr HRESULT CO_E_CLASSSTRING = ZELVANE_HR(0x800401F3);
inline constexpr HRESULT CO_E_DLLNOTFOUND = ZELVANE_HR(0x800401F8);
inline constexpr HRESULT CO_E_ERRORINDLL = ZELVANE_HR(0x800401F9);
inline constexpr HRESULT CONNECT_E_NOCONNECTION = ZELVANE_HR(0x80040200);
inline constexpr HRESULT CONNECT_E_ADVISELIMIT = ZELVANE_HR(0x80040201);
inline constexpr HRESULT CONNECT_E_CANNOTCONNECT = ZELVANE_HR(0x80040202);
inline constexpr HRESULT TYPE_E_ELEMENTNOTFOUND = ZELVANE_HR(0x8002802B);

// Dispatch.
inline constexpr DISPID DISPID_UNKNOWN = -1;
// The default member, the one meant when an object is used without naming a member.
inline constexpr DISPID DISPID_VALUE = 0;
// Not a member: it stands in rgdispidNamedArgs to mark the argument that carries the new value of
// a property put.
inline constexpr DISPID DISPID_PROPERTYPUT = -3;
// These are bits and may arrive combined: a caller that cannot tell a method from a property read
// sends 0x1 | 0x2 = 0x3. Test them with &, not ==.
inline constexpr WORD DISPATCH_METHOD = 0x1;
inline constexpr WORD DISPATCH_PROPERTYGET = 0x2;
inline constexpr WORD DISPATCH_PROPERTYPUT = 0x4;
inline constexpr WORD DISPATCH_PROPERTYPUTREF = 0x8;

// For a call f(a, b, c) cArgs is 3, rgvarg[2] is a and rgvarg[0] is c; positional argument i
// stands at rgvarg[cArgs - 1 - i]. The array and its contents stay the caller's.
struct DISPPARAMS {
    VARIANTARG* rgvarg; // the arguments, last one first
    // Entry i names rgvarg[i], so named arguments come before the positional ones in the array.
    DISPID* rgdispidNamedArgs;
    // Counts the named arguments too; the positional ones number cArgs - cNamedArgs.
    UINT cArgs;
    UINT cNamedArgs;
};

// Filled by Invoke when it answers DISP_E_EXCEPTION. The caller then owns the three strings and
// frees them with SysFreeString.
struct EXCEPINFO {
    // Either this or scode holds the error, and the other is 0.
    WORD wCode;
    WORD wReserved;
    BSTR bstrSource;
    BSTR bstrDescription;
    BSTR bstrHelpFile;
    DWORD dwHelpContext;
    PVOID pvReserved;
    // When not null, the caller runs it before reading the strings, which lets the callee put off
    // building them.
    HRESULT (*pfnDeferredFillIn)(EXCEPINFO*);
    SCODE scode;
};

// One live connection as an enumerator reports it. The pointer carries a reference that the
// receiver must release.
struct CONNECTDATA {
    IUnknown* pUnk;
    // The same number Advise handed out, so it can be passed to Unadvise.
    DWORD dwCookie;
};

// Safety options of IObjectSafety.
inline constexpr DWORD INTERFACESAFE_FOR_UNTRUSTED_CALLER = 0x00000001;
inline constexpr DWORD INTERFACESAFE_FOR_UNTRUSTED_DATA = 0x00000002;

struct IUnknown {
    // Success stores a pointer with a reference already added for the caller; an unsupported
    // identifier gives E_NOINTERFACE and a null pointer. Asking for IID_IUnknown must give the
    // same pointer every time, because callers compare it to tell whether two interfaces belong to
    // one object.
    virtual HRESULT QueryInterface(REFIID riid, void** ppvObject) = 0;
    virtual ULONG AddRef() = 0;
    // The object may be gone once this returns, so the pointer must not be used after the caller's
    // last reference is given up.
    virtual ULONG Release() = 0;
};
using LPUNKNOWN = IUnknown*;

struct IClassFactory : IUnknown {
    // With a non-null outer object the new one is to be aggregated; a class that does not support
    // this answers CLASS_E_NOAGGREGATION.
    virtual HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) = 0;
    // TRUE and FALSE calls must balance: a held lock keeps the server from reporting that it can
    // be unloaded.
    virtual HRESULT LockServer(BOOL fLock) = 0;
};

// Type information is not offered by this layer's objects (GetTypeInfoCount answers 0); the
// interface is named so IDispatch keeps its shape.
struct ITypeInfo : IUnknown {};

// Late binding in two steps: GetIDsOfNames turns a name into a DISPID, and Invoke uses that
// number, which a caller may keep for later calls.
struct IDispatch : IUnknown {
    virtual HRESULT GetTypeInfoCount(UINT* pctinfo) = 0;
    virtual HRESULT GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) = 0;
    // The first name is the member and the rest are names of its parameters. A name that is not
    // found gets DISPID_UNKNOWN in its slot.
    virtual HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid,
                                  DISPID* rgDispId) = 0;
    // On a type mismatch puArgErr receives an index into rgvarg, so it counts from the last
    // argument.
    virtual HRESULT Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags,
                           DISPPARAMS* pDispParams, VARIANT* pVarResult, EXCEPINFO* pExcepInfo,
                           UINT* puArgErr) = 0;
};

// The read side of an error object; strings it returns belong to the caller.
struct IErrorInfo : IUnknown {
    virtual HRESULT GetGUID(GUID* pGUID) = 0;
    virtual HRESULT GetSource(BSTR* pBstrSource) = 0;
    virtual HRESULT GetDescription(BSTR* pBstrDescription) = 0;
    virtual HRESULT GetHelpFile(BSTR* pBstrHelpFile) = 0;
    virtual HRESULT GetHelpContext(DWORD* pdwHelpContext) = 0;
};

// The write side. After filling it, a server queries the same object for IErrorInfo and passes
// that to SetErrorInfo.
struct ICreateErrorInfo : IUnknown {
    virtual HRESULT SetGUID(REFGUID rguid) = 0;
    virtual HRESULT SetSource(LPOLESTR szSource) = 0;
    virtual HRESULT SetDescription(LPOLESTR szDescription) = 0;
    virtual HRESULT SetHelpFile(LPOLESTR szHelpFile) = 0;
    virtual HRESULT SetHelpContext(DWORD dwHelpContext) = 0;
};

struct ISupportErrorInfo : IUnknown {
    // S_OK for a supporting interface, S_FALSE otherwise. Callers ask this first because the
    // thread's error object could stem from an unrelated earlier call.
    virtual HRESULT InterfaceSupportsErrorInfo(REFIID riid) = 0;
};

// Declared ahead because the enumerators and the connection point refer to each other.
struct IConnectionPoint;
struct IEnumConnections;

struct IEnumConnectionPoints : IUnknown {
    // S_FALSE means fewer items than asked for; pcFetched then tells how many slots were filled.
    // Each pointer stored there is to be released by the caller.
    virtual HRESULT Next(ULONG cConnections, IConnectionPoint** ppCP, ULONG* pcFetched) = 0;
    virtual HRESULT Skip(ULONG cConnections) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IEnumConnectionPoints** ppEnum) = 0;
};

struct IConnectionPointContainer : IUnknown {
    virtual HRESULT EnumConnectionPoints(IEnumConnectionPoints** ppEnum) = 0;
    // Gives CONNECT_E_NOCONNECTION when the object has no events for that interface.
    virtual HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) = 0;
};

struct IConnectionPoint : IUnknown {
    virtual HRESULT GetConnectionInterface(IID* pIID) = 0;
    virtual HRESULT GetConnectionPointContainer(IConnectionPointContainer** ppCPC) = 0;
    // The point queries the sink for its connection interface, answering CONNECT_E_CANNOTCONNECT
    // if that fails, and keeps a reference. If the sink also holds the source, the two keep each
    // other alive until Unadvise.
    virtual HRESULT Advise(IUnknown* pUnkSink, DWORD* pdwCookie) = 0;
    virtual HRESULT Unadvise(DWORD dwCookie) = 0;
    virtual HRESULT EnumConnections(IEnumConnections** ppEnum) = 0;
};

struct IEnumConnections : IUnknown {
    virtual HRESULT Next(ULONG cConnections, CONNECTDATA* rgcd, ULONG* pcFetched) = 0;
    virtual HRESULT Skip(ULONG cConnections) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IEnumConnections** ppEnum) = 0;
};

struct IObjectSafety : IUnknown {
    virtual HRESULT GetInterfaceSafetyOptions(REFIID riid, DWORD* pdwSupportedOptions,
                                              DWORD* pdwEnabledOptions) = 0;
    // The mask picks the options to change and the second value gives their new state: mask 3 with
    // value 1 turns the first option on and the second off.
    virtual HRESULT SetInterfaceSafetyOptions(REFIID riid, DWORD dwOptionSetMask,
                                              DWORD dwEnabledOptions) = 0;
};

struct IErrorLog : IUnknown {
    virtual HRESULT AddError(LPCOLESTR pszPropName, EXCEPINFO* pExcepInfo) = 0;
};

// Read fills a VARIANT the caller prepared with the type it wants (and its default value):
// the bag converts the property to that type; a missing property or a failed conversion leaves
// the caller's value and returns an error.
struct IPropertyBag : IUnknown {
    virtual HRESULT Read(LPCOLESTR pszPropName, VARIANT* pVar, IErrorLog* pErrorLog) = 0;
    virtual HRESULT Write(LPCOLESTR pszPropName, VARIANT* pVar) = 0;
};

struct IPersist : IUnknown {
    virtual HRESULT GetClassID(CLSID* pClassID) = 0;
};

struct IPersistPropertyBag : IPersist {
    // A container calls either this or Load on a new object, not both: this one when there are no
    // saved properties to read.
    virtual HRESULT InitNew() = 0;
    virtual HRESULT Load(IPropertyBag* pPropBag, IErrorLog* pErrorLog) = 0;
    // With fSaveAllProperties false the object may leave out properties still at their defaults;
    // fClearDirty tells it whether to count itself as saved afterwards.
    virtual HRESULT Save(IPropertyBag* pPropBag, BOOL fClearDirty, BOOL fSaveAllProperties) = 0;
};
