#include "platform/com/Dispatch.h"

#include "platform/core/WideString.h"

#include <vector>

namespace zelvane::com {

namespace {

bool IsRetval(const DispParam& p)
{
    return (p.flags & PARAMFLAG_FRETVAL) != 0;
}

bool IsOut(const DispParam& p)
{
    return (p.flags & (PARAMFLAG_FOUT | PARAMFLAG_FRETVAL)) != 0;
}

// The member of that dispid for that kind of call; a method also answers a property get, as
// script engines ask "method or property" of a name they cannot tell apart.
const DispMember* FindMember(const DispTable& table, DISPID dispid, WORD wFlags)
{
    for (UINT k = 0; k < table.count; ++k) {
        const DispMember& m = table.members[k];
        if (m.dispid == dispid && (m.kind & wFlags) != 0) return &m;
    }
    return nullptr;
}

// Per parameter: the converted value (owned), or the storage of an [out] value that is not
// written straight through the caller's reference.
struct Slot {
    VARIANT value; // handed to the member
    VARIANT local; // storage for an [out] value that goes back through a VARIANT reference
    VARIANT* back = nullptr; // the caller's VARIANT that receives local after the call
    bool owned = false;      // value owns what it holds
};

HRESULT BindOut(const DispParam& p, VARIANT* pArg, Slot& slot)
{
    const VARTYPE base = static_cast<VARTYPE>(p.vt & ~VT_BYREF);
    // A reference of the parameter's own type is written straight through.
    if (pArg->vt == (VT_BYREF | base) && pArg->byref != nullptr) {
        slot.value.vt = VT_BYREF | base;
        slot.value.byref = pArg->byref;
        return S_OK;
    }
    // A reference to a VARIANT gets the value after the call; an [in, out] one brings its
    // value in.
    if (pArg->vt == (VT_BYREF | VT_VARIANT) && pArg->pvarVal != nullptr) {
        VariantInit(&slot.local);
        if (base == VT_VARIANT) {
            if ((p.flags & PARAMFLAG_FIN) != 0) {
                HRESULT hr = VariantCopy(&slot.local, pArg->pvarVal);
                if (FAILED(hr)) return hr;
            }
            slot.value.vt = VT_BYREF | VT_VARIANT;
            slot.value.pvarVal = &slot.local;
        } else {
            if ((p.flags & PARAMFLAG_FIN) != 0) {
                if (FAILED(VariantChangeType(&slot.local, pArg->pvarVal, 0, base)))
                    return DISP_E_TYPEMISMATCH;
            } else {
                slot.local.vt = base;
            }
            slot.value.vt = VT_BYREF | base;
            slot.value.byref = &slot.local.llVal;
        }
        slot.back = pArg->pvarVal;
        return S_OK;
    }
    return DISP_E_TYPEMISMATCH;
}

void WriteBack(const DispParam& p, Slot& slot)
{
    if (slot.back == nullptr) return;
    VariantClear(slot.back);
    *slot.back = slot.local; // hands over what local owns
    if ((p.vt & ~VT_BYREF) != VT_VARIANT) slot.back->vt = static_cast<VARTYPE>(p.vt & ~VT_BYREF);
    VariantInit(&slot.local);
    slot.back = nullptr;
}

} // namespace

HRESULT DispGetIDsOfNames(const DispTable& table, LPOLESTR* rgszNames, UINT cNames,
                          DISPID* rgDispId)
{
    if (rgszNames == nullptr || rgDispId == nullptr || cNames == 0) return E_INVALIDARG;
    for (UINT k = 0; k < cNames; ++k)
        rgDispId[k] = DISPID_UNKNOWN;
    if (rgszNames[0] == nullptr) return DISP_E_UNKNOWNNAME;
    for (UINT k = 0; k < table.count; ++k) {
        if (_wcsicmp(table.members[k].name, rgszNames[0]) == 0) {
            rgDispId[0] = table.members[k].dispid;
            return cNames == 1 ? S_OK : DISP_E_UNKNOWNNAME;
        }
    }
    return DISP_E_UNKNOWNNAME;
}

HRESULT DispInvoke(const DispTable& table, void* self, DISPID dispIdMember, WORD wFlags,
                   DISPPARAMS* pDispParams, VARIANT* pVarResult, UINT* puArgErr)
{
    if (pDispParams == nullptr || (pDispParams->cArgs > 0 && pDispParams->rgvarg == nullptr))
        return E_INVALIDARG;
    const DispMember* member = FindMember(table, dispIdMember, wFlags);
    if (member == nullptr) return DISP_E_MEMBERNOTFOUND;
    // The only named argument there is: the value of a property put.
    if (pDispParams->cNamedArgs > 0 &&
        !((wFlags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) != 0 &&
          pDispParams->cNamedArgs == 1 && pDispParams->rgdispidNamedArgs != nullptr &&
          pDispParams->rgdispidNamedArgs[0] == DISPID_PROPERTYPUT))
        return DISP_E_NONAMEDARGS;

    const UINT cArgs = pDispParams->cArgs;
    UINT positional = 0, required = 0;
    for (const DispParam& p : member->params) {
        if (IsRetval(p)) continue;
        ++positional;
        if ((p.flags & PARAMFLAG_FOPT) == 0) required = positional;
    }
    if (cArgs > positional || cArgs < required) return DISP_E_BADPARAMCOUNT;

    std::vector<Slot> slots(member->params.size());
    VARIANT retval;
    VariantInit(&retval);
    HRESULT hr = S_OK;
    UINT position = 0;
    size_t k = 0;
    for (const DispParam& p : member->params) {
        Slot& slot = slots[k++];
        VariantInit(&slot.value);
        VariantInit(&slot.local);
        const VARTYPE base = static_cast<VARTYPE>(p.vt & ~VT_BYREF);
        if (IsRetval(p)) {
            if (base == VT_VARIANT) {
                slot.value.vt = VT_BYREF | VT_VARIANT;
                slot.value.pvarVal = &retval;
            } else {
                retval.vt = base;
                slot.value.vt = VT_BYREF | base;
                slot.value.byref = &retval.llVal;
            }
            continue;
        }
        const UINT index = position++;
        if (index >= cArgs) { // a missing optional argument
            slot.value.vt = VT_ERROR;
            slot.value.scode = DISP_E_PARAMNOTFOUND;
            continue;
        }
        // Arguments stand in reverse order: the first parameter is the last one.
        const UINT argIndex = cArgs - 1 - index;
        VARIANT* pArg = &pDispParams->rgvarg[argIndex];
        if (IsOut(p)) {
            hr = BindOut(p, pArg, slot);
        } else if (base == VT_VARIANT) {
            slot.value = *pArg; // as given; the caller keeps it
        } else {
            hr = VariantChangeType(&slot.value, pArg, 0, base);
            if (FAILED(hr)) hr = DISP_E_TYPEMISMATCH;
            slot.owned = SUCCEEDED(hr);
        }
        if (FAILED(hr)) {
            if (puArgErr != nullptr) *puArgErr = argIndex;
            break;
        }
    }

    if (SUCCEEDED(hr)) {
        std::vector<VARIANT> args(slots.size());
        for (size_t n = 0; n < slots.size(); ++n)
            args[n] = slots[n].value;
        hr = member->call(self, args.data());
        if (SUCCEEDED(hr)) {
            k = 0;
            for (const DispParam& p : member->params)
                WriteBack(p, slots[k++]);
            if (pVarResult != nullptr) {
                VariantClear(pVarResult);
                *pVarResult = retval;
                VariantInit(&retval);
            }
        }
    }
    for (Slot& slot : slots) {
        if (slot.owned) VariantClear(&slot.value);
        VariantClear(&slot.local);
    }
    VariantClear(&retval);
    return hr;
}

} // namespace zelvane::com
