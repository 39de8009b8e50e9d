// Page data reaching a control: text converted to every scalar type, and argument lists of
// any shape and type handed to a method table's Invoke. Nothing may read past the arguments
// given, and every conversion must end in a value or an error code.
#include "platform/com/Dispatch.h"
#include "platform/oleaut/Variant.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using namespace zelvane::com;

class Target {
public:
    static DispTable Members()
    {
        static const DispMember members[] = {
            {u"Mix",
             1,
             DISPATCH_METHOD,
             Call<Target, &Target::Mix>,
             {{VT_I4, PARAMFLAG_FIN},
              {VT_BSTR, PARAMFLAG_FIN},
              {VT_R8, PARAMFLAG_FOUT},
              {VT_VARIANT, PARAMFLAG_FIN | PARAMFLAG_FOPT},
              {VT_BOOL, PARAMFLAG_FOUT | PARAMFLAG_FRETVAL}}},
        };
        return members;
    }
    HRESULT Mix(LONG n, BSTR text, DOUBLE* pOut, VARIANT, VARIANT_BOOL* pResult)
    {
        *pOut = n + SysStringLen(text);
        *pResult = VARIANT_TRUE;
        return S_OK;
    }
};

constexpr VARTYPE kTypes[] = {VT_EMPTY, VT_NULL, VT_I2,    VT_I4,   VT_R4,  VT_R8,  VT_CY,
                              VT_DATE,  VT_BSTR, VT_ERROR, VT_BOOL, VT_I1,  VT_UI1, VT_UI2,
                              VT_UI4,   VT_I8,   VT_UI8,   VT_INT,  VT_UINT};

// A variant of the next byte's type with the following bytes as its value; BSTRs take the rest
// of a short run as text.
VARIANT NextArgument(const uint8_t*& data, size_t& size, double& store)
{
    VARIANT v;
    VariantInit(&v);
    if (size == 0) return v;
    const uint8_t kind = *data++;
    --size;
    if ((kind & 0x80) != 0) { // a reference to storage of its own
        v.vt = VT_BYREF | VT_R8;
        v.pdblVal = &store;
        return v;
    }
    v.vt = kTypes[kind % (sizeof kTypes / sizeof kTypes[0])];
    if (v.vt == VT_BSTR) {
        const size_t n = size < 16 ? size : 16;
        v.bstrVal = SysAllocStringByteLen(reinterpret_cast<const char*>(data), n & ~size_t{1});
        data += n;
        size -= n;
        return v;
    }
    const size_t n = size < 8 ? size : 8;
    std::memcpy(&v.llVal, data, n);
    data += n;
    size -= n;
    return v;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) return 0;
    // Text to every type.
    VARIANT text;
    VariantInit(&text);
    text.vt = VT_BSTR;
    text.bstrVal = SysAllocStringByteLen(reinterpret_cast<const char*>(data), size & ~size_t{1});
    for (VARTYPE vt : kTypes) {
        VARIANT out;
        VariantInit(&out);
        VariantChangeType(&out, &text, 0, vt);
        VariantClear(&out);
    }
    VariantClear(&text);

    // An argument list for the table.
    const UINT count = data[0] % 7;
    const uint8_t* p = data + 1;
    size_t left = size - 1;
    std::vector<double> stores(count);
    std::vector<VARIANT> args;
    for (UINT k = 0; k < count; ++k)
        args.push_back(NextArgument(p, left, stores[k]));
    DISPPARAMS params = {args.data(), nullptr, count, 0};
    VARIANT result;
    VariantInit(&result);
    Target target;
    UINT argErr = 0;
    DispInvoke(Target::Members(), &target, 1, DISPATCH_METHOD, &params, &result, &argErr);
    VariantClear(&result);
    for (VARIANT& v : args)
        if ((v.vt & VT_BYREF) == 0 && v.vt != VT_ERROR) VariantClear(&v);
    return 0;
}
