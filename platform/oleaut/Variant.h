// Automation values: VARIANT, one-dimensional SAFEARRAY and the conversions between the types
// controls meet. The functions keep no state: every block they hand out is an ordinary
// allocation (BSTRs, arrays), so any module of the process may free what another made.
#pragma once

#include "platform/core/WinError.h"
#include "platform/core/WinTypes.h"
#include "platform/oleaut/OleAuto.h"

struct IUnknown;
struct IDispatch;
struct IRecordInfo;
struct SAFEARRAY;

using VARTYPE = USHORT;
using SCODE = LONG;
using DISPID = LONG;
using FLOAT = float;
using DOUBLE = double;

enum VARENUM : VARTYPE {
    VT_EMPTY = 0,
    VT_NULL = 1,
    VT_I2 = 2,
    VT_I4 = 3,
    VT_R4 = 4,
    VT_R8 = 5,
    VT_CY = 6,
    VT_DATE = 7,
    VT_BSTR = 8,
    VT_DISPATCH = 9,
    VT_ERROR = 10,
    VT_BOOL = 11,
    VT_VARIANT = 12,
    VT_UNKNOWN = 13,
    VT_DECIMAL = 14,
    VT_I1 = 16,
    VT_UI1 = 17,
    VT_UI2 = 18,
    VT_UI4 = 19,
    VT_I8 = 20,
    VT_UI8 = 21,
    VT_INT = 22,
    VT_UINT = 23,
    VT_VOID = 24,
    VT_HRESULT = 25,
    VT_ARRAY = 0x2000,
    VT_BYREF = 0x4000,
    VT_TYPEMASK = 0x0FFF,
};

// Currency: a 64-bit integer scaled by 10000.
union CY {
    LONGLONG int64;
};

struct VARIANT {
    VARTYPE vt;
    WORD wReserved1;
    WORD wReserved2;
    WORD wReserved3;
    union {
        LONGLONG llVal;
        LONG lVal;
        BYTE bVal;
        SHORT iVal;
        FLOAT fltVal;
        DOUBLE dblVal;
        VARIANT_BOOL boolVal;
        SCODE scode;
        CY cyVal;
        DATE date;
        BSTR bstrVal;
        IUnknown* punkVal;
        IDispatch* pdispVal;
        SAFEARRAY* parray;
        BYTE* pbVal;
        SHORT* piVal;
        LONG* plVal;
        LONGLONG* pllVal;
        FLOAT* pfltVal;
        DOUBLE* pdblVal;
        VARIANT_BOOL* pboolVal;
        SCODE* pscode;
        CY* pcyVal;
        DATE* pdate;
        BSTR* pbstrVal;
        IUnknown** ppunkVal;
        IDispatch** ppdispVal;
        SAFEARRAY** pparray;
        VARIANT* pvarVal;
        PVOID byref;
        CHAR cVal;
        USHORT uiVal;
        ULONG ulVal;
        ULONGLONG ullVal;
        INT intVal;
        UINT uintVal;
        CHAR* pcVal;
        USHORT* puiVal;
        ULONG* pulVal;
        ULONGLONG* pullVal;
        INT* pintVal;
        UINT* puintVal;
        struct {
            PVOID pvRecord;
            IRecordInfo* pRecInfo;
        } brecVal;
    };
};
using VARIANTARG = VARIANT;
using LPVARIANT = VARIANT*;
using LPVARIANTARG = VARIANT*;
static_assert(sizeof(VARIANT) == 24, "VARIANT keeps the 64-bit Windows layout");

struct SAFEARRAYBOUND {
    ULONG cElements;
    LONG lLbound;
};

struct SAFEARRAY {
    USHORT cDims;
    USHORT fFeatures;
    ULONG cbElements;
    ULONG cLocks;
    PVOID pvData;
    SAFEARRAYBOUND rgsabound[1];
};
using LPSAFEARRAY = SAFEARRAY*;

// SAFEARRAY features.
inline constexpr USHORT FADF_AUTO = 0x0001;
inline constexpr USHORT FADF_STATIC = 0x0002;
inline constexpr USHORT FADF_EMBEDDED = 0x0004;
inline constexpr USHORT FADF_FIXEDSIZE = 0x0010;
inline constexpr USHORT FADF_HAVEVARTYPE = 0x0080;
inline constexpr USHORT FADF_BSTR = 0x0100;
inline constexpr USHORT FADF_UNKNOWN = 0x0200;
inline constexpr USHORT FADF_DISPATCH = 0x0400;
inline constexpr USHORT FADF_VARIANT = 0x0800;

// VariantChangeType(Ex) flags.
inline constexpr USHORT VARIANT_NOVALUEPROP = 0x01;
inline constexpr USHORT VARIANT_ALPHABOOL = 0x02;
inline constexpr USHORT VARIANT_NOUSEROVERRIDE = 0x04;
inline constexpr USHORT VARIANT_LOCALBOOL = 0x10;

inline constexpr LCID LOCALE_SYSTEM_DEFAULT = 0x0800;
inline constexpr LCID LOCALE_USER_DEFAULT = 0x0400;

// Automation errors.
inline constexpr HRESULT DISP_E_UNKNOWNINTERFACE = ZELVANE_HR(0x80020001);
inline constexpr HRESULT DISP_E_MEMBERNOTFOUND = ZELVANE_HR(0x80020003);
inline constexpr HRESULT DISP_E_PARAMNOTFOUND = ZELVANE_HR(0x80020004);
inline constexpr HRESULT DISP_E_TYPEMISMATCH = ZELVANE_HR(0x80020005);
inline constexpr HRESULT DISP_E_UNKNOWNNAME = ZELVANE_HR(0x80020006);
inline constexpr HRESULT DISP_E_NONAMEDARGS = ZELVANE_HR(0x80020007);
inline constexpr HRESULT DISP_E_BADVARTYPE = ZELVANE_HR(0x80020008);
inline constexpr HRESULT DISP_E_EXCEPTION = ZELVANE_HR(0x80020009);
inline constexpr HRESULT DISP_E_OVERFLOW = ZELVANE_HR(0x8002000A);
inline constexpr HRESULT DISP_E_BADINDEX = ZELVANE_HR(0x8002000B);
inline constexpr HRESULT DISP_E_UNKNOWNLCID = ZELVANE_HR(0x8002000C);
inline constexpr HRESULT DISP_E_ARRAYISLOCKED = ZELVANE_HR(0x8002000D);
inline constexpr HRESULT DISP_E_BADPARAMCOUNT = ZELVANE_HR(0x8002000E);
inline constexpr HRESULT DISP_E_PARAMNOTOPTIONAL = ZELVANE_HR(0x8002000F);

void VariantInit(VARIANTARG* pvarg);
// Frees what the variant owns (BSTR, array, object reference; nothing for BYREF forms) and
// leaves it VT_EMPTY. DISP_E_BADVARTYPE for a type it does not know (the variant is left alone).
HRESULT VariantClear(VARIANTARG* pvarg);
// A deep copy: BSTRs and arrays duplicated, objects AddRef'd. pvargDest is cleared first.
HRESULT VariantCopy(VARIANTARG* pvargDest, const VARIANTARG* pvargSrc);
// As VariantCopy, with a BYREF source copied as the value it points to.
HRESULT VariantCopyInd(VARIANT* pvarDest, const VARIANTARG* pvargSrc);
// Converts to vt (not a BYREF or array type). Source and destination may be the same variant.
// Text is read as oleaut reads it in the English locale: blanks around the value, a sign,
// digits with a decimal point and an exponent; "true"/"false" (any case) for BOOL. Real to
// integer rounds half to even. DISP_E_OVERFLOW out of range, DISP_E_TYPEMISMATCH for text that
// is no number or a type without a conversion; the destination is unchanged on failure.
HRESULT VariantChangeType(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, USHORT wFlags,
                          VARTYPE vt);
HRESULT VariantChangeTypeEx(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, LCID lcid,
                            USHORT wFlags, VARTYPE vt);

// One-dimensional arrays are what controls exchange; more dimensions are refused
// (E_INVALIDARG).
SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT cDims, SAFEARRAYBOUND* rgsabound);
SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements);
HRESULT SafeArrayDestroy(SAFEARRAY* psa);
UINT SafeArrayGetDim(SAFEARRAY* psa);
UINT SafeArrayGetElemsize(SAFEARRAY* psa);
HRESULT SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* pvt);
HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT nDim, LONG* plLbound);
HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT nDim, LONG* plUbound);
HRESULT SafeArrayLock(SAFEARRAY* psa);
HRESULT SafeArrayUnlock(SAFEARRAY* psa);
HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** ppvData);
HRESULT SafeArrayUnaccessData(SAFEARRAY* psa);
// Element copies: a BSTR or VARIANT is duplicated, an object AddRef'd, in both directions.
// DISP_E_BADINDEX outside the bounds.
HRESULT SafeArrayGetElement(SAFEARRAY* psa, LONG* rgIndices, void* pv);
HRESULT SafeArrayPutElement(SAFEARRAY* psa, LONG* rgIndices, void* pv);
HRESULT SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** ppsaOut);
