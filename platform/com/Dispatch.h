// IDispatch from a method table. A class lists its script-visible members, each with its name,
// dispid, kind and parameters; GetIDsOfNames and Invoke work from that list, for a dual
// interface (the table calls its virtual methods) and a dispatch-only one alike.
//
//   static zelvane::com::DispTable Members()
//   {
//       static const zelvane::com::DispMember members[] = {
//           {u"Add", 1, DISPATCH_METHOD, zelvane::com::Call<CThing, &IThing::Add>,
//            {{VT_I4, PARAMFLAG_FIN}, {VT_I4, PARAMFLAG_FIN},
//             {VT_I4, PARAMFLAG_FOUT | PARAMFLAG_FRETVAL}}}};
//       return members;
//   }
//
// Parameters are listed in declaration order. An [in] parameter arrives converted to its type
// (an [in] VARIANT as the caller gave it); an [out] or [retval] parameter is a pointer to
// storage of its type; an [optional] parameter is a VARIANT, VT_ERROR with DISP_E_PARAMNOTFOUND
// when the caller left it out.
#pragma once

#include "platform/com/ComInterfaces.h"

#include <cstring>
#include <initializer_list>
#include <type_traits>
#include <utility>

inline constexpr USHORT PARAMFLAG_NONE = 0x00;
inline constexpr USHORT PARAMFLAG_FIN = 0x01;
inline constexpr USHORT PARAMFLAG_FOUT = 0x02;
inline constexpr USHORT PARAMFLAG_FLCID = 0x04;
inline constexpr USHORT PARAMFLAG_FRETVAL = 0x08;
inline constexpr USHORT PARAMFLAG_FOPT = 0x10;

namespace zelvane::com {

struct DispParam {
    VARTYPE vt;
    USHORT flags;
};

// Calls the member with its arguments: args[i] holds parameter i, converted (by value) or
// as VT_BYREF pointing at the storage of an [out] parameter.
using DispCall = HRESULT (*)(void* self, VARIANT* args);

struct DispMember {
    LPCOLESTR name;
    DISPID dispid;
    WORD kind; // DISPATCH_METHOD, DISPATCH_PROPERTYGET or DISPATCH_PROPERTYPUT
    DispCall call;
    std::initializer_list<DispParam> params;
};

struct DispTable {
    const DispMember* members = nullptr;
    UINT count = 0;
    // No members: an object whose interface has none yet.
    DispTable() = default;
    template <size_t N> DispTable(const DispMember (&table)[N]) : members(table), count(N) {}
};

// Names compared without regard to case; DISP_E_UNKNOWNNAME (and DISPID_UNKNOWN) for a name the
// table lacks. Named parameters are not offered: only the member's name is looked up.
HRESULT DispGetIDsOfNames(const DispTable& table, LPOLESTR* rgszNames, UINT cNames,
                          DISPID* rgDispId);

// The work of Invoke: finds the member, checks the argument count (DISP_E_BADPARAMCOUNT),
// converts each argument (DISP_E_TYPEMISMATCH with its index in *puArgErr), calls it, writes
// the [out] values back through the caller's references and the [retval] into pVarResult. The
// member's HRESULT is returned as it is.
HRESULT DispInvoke(const DispTable& table, void* self, DISPID dispIdMember, WORD wFlags,
                   DISPPARAMS* pDispParams, VARIANT* pVarResult, UINT* puArgErr);

} // namespace zelvane::com

// Compiled into each module, bound to that module's own classes.
#pragma GCC visibility push(hidden)

namespace zelvane::com {

namespace detail {

template <class A> A Argument(VARIANT& v)
{
    if constexpr (std::is_pointer_v<A>) {
        return static_cast<A>(v.byref);
    } else if constexpr (std::is_same_v<A, VARIANT>) {
        return v;
    } else {
        static_assert(std::is_trivially_copyable_v<A> && sizeof(A) <= sizeof(LONGLONG));
        A value;
        std::memcpy(&value, &v.llVal, sizeof value);
        return value;
    }
}

template <class T, auto Method> struct Caller;

template <class T, class C, class... A, HRESULT (C::*Method)(A...)> struct Caller<T, Method> {
    static HRESULT Call(void* self, VARIANT* args)
    {
        return Invoke(static_cast<T*>(self), args, std::index_sequence_for<A...>{});
    }
    template <size_t... I>
    static HRESULT Invoke(C* object, VARIANT* args, std::index_sequence<I...>)
    {
        (void)args;
        return (object->*Method)(Argument<A>(args[I])...);
    }
};

} // namespace detail

// The table's call of T's member Method (a member of T or of one of its interfaces).
template <class T, auto Method> HRESULT Call(void* self, VARIANT* args)
{
    return detail::Caller<T, Method>::Call(self, args);
}

// IDispatch for T over the interface Itf (IDispatch itself or a dual interface derived from
// it); T provides static DispTable Members().
template <class T, class Itf> class DispatchImpl : public Itf {
public:
    HRESULT GetTypeInfoCount(UINT* pctinfo) override
    {
        if (pctinfo == nullptr) return E_INVALIDARG;
        *pctinfo = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT /*iTInfo*/, LCID /*lcid*/, ITypeInfo** ppTInfo) override
    {
        if (ppTInfo != nullptr) *ppTInfo = nullptr;
        return DISP_E_BADINDEX;
    }
    HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID /*lcid*/,
                          DISPID* rgDispId) override
    {
        if (riid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
        return DispGetIDsOfNames(T::Members(), rgszNames, cNames, rgDispId);
    }
    HRESULT Invoke(DISPID dispIdMember, REFIID riid, LCID /*lcid*/, WORD wFlags,
                   DISPPARAMS* pDispParams, VARIANT* pVarResult, EXCEPINFO* /*pExcepInfo*/,
                   UINT* puArgErr) override
    {
        if (riid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
        return DispInvoke(T::Members(), static_cast<T*>(this), dispIdMember, wFlags, pDispParams,
                          pVarResult, puArgErr);
    }
};

} // namespace zelvane::com

#pragma GCC visibility pop
