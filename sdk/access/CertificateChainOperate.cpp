#include "sdk/access/CertificateChainOperate.h"

#include "platform/core/LastError.h"
#include "platform/crypt/WinCrypt.h"
#include "sdk/codec/TraceHelper.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>

ErrorCode GetAllCSPName(LPWSTR* ppwszAllCSPName)
{
    TraceHelper th(u"GetAllCSPName");
    if (ppwszAllCSPName == nullptr) return E_INVALIDARG;
    std::u16string names;
    for (DWORD dwIndex = 0;; ++dwIndex) {
        DWORD dwType = 0, cbName = 0;
        if (!CryptEnumProvidersW(dwIndex, nullptr, 0, &dwType, nullptr, &cbName)) {
            DWORD dwError = GetLastError();
            if (dwError == ERROR_NO_MORE_ITEMS) break;
            // That provider is passed over; the list goes on with the next one.
            TRACE_FAIL_W(u"GetAllCSPName", u"CryptEnumProvidersW", u"!bResult",
                         ConvertLastError(dwError));
            continue;
        }
        std::unique_ptr<WCHAR[]> name(new (std::nothrow) WCHAR[cbName / sizeof(WCHAR) + 1]);
        if (!name) {
            TRACE_FAIL_W(u"GetAllCSPName", u"new", u"!pwstrProvName", E_OUTOFMEMORY);
            return E_OUTOFMEMORY;
        }
        std::memset(name.get(), 0, (cbName / sizeof(WCHAR) + 1) * sizeof(WCHAR));
        if (!CryptEnumProvidersW(dwIndex, nullptr, 0, &dwType, name.get(), &cbName)) {
            ErrorCode nResult = ConvertLastError(GetLastError());
            TRACE_FAIL_W(u"GetAllCSPName", u"CryptEnumProvidersW", u"!bResult", nResult);
            return nResult;
        }
        if (!names.empty()) names += u"||";
        names += name.get();
    }
    auto* result = new (std::nothrow) WCHAR[names.size() + 1];
    if (result == nullptr) {
        TRACE_FAIL_W(u"GetAllCSPName", u"new", u"!*pbstrAllCSPName", E_OUTOFMEMORY);
        return E_OUTOFMEMORY;
    }
    std::memcpy(result, names.c_str(), (names.size() + 1) * sizeof(WCHAR));
    *ppwszAllCSPName = result;
    return VELM_OK;
}
