// CryptMsgGetParam's results: a structure and the data it points to laid out in one caller
// buffer, under the two-call convention (a null buffer asks for the size, a short one fails
// with ERROR_MORE_DATA).
#pragma once

#include "platform/core/LastError.h"
#include "platform/core/WinError.h"
#include "platform/crypt/WinCrypt.h"

#include <cstring>
#include <string>
#include <vector>

namespace crypt_detail {

// A first pass without buffer measures what a second one writes.
class CFlatWriter {
public:
    explicit CFlatWriter(BYTE* pbBase) : m_pbBase(pbBase) {}
    void* Take(size_t cb)
    {
        m_cb = (m_cb + 7) & ~size_t{7};
        void* p = m_pbBase != nullptr ? m_pbBase + m_cb : nullptr;
        m_cb += cb;
        return p;
    }
    BYTE* Copy(const void* pv, size_t cb)
    {
        auto* p = static_cast<BYTE*>(Take(cb));
        if (p != nullptr && cb > 0) std::memcpy(p, pv, cb);
        return p;
    }
    CRYPT_DATA_BLOB Blob(const std::vector<BYTE>& v)
    {
        return CRYPT_DATA_BLOB{static_cast<DWORD>(v.size()), Copy(v.data(), v.size())};
    }
    LPSTR String(const std::string& s)
    {
        return reinterpret_cast<LPSTR>(Copy(s.c_str(), s.size() + 1));
    }
    size_t Size() const { return m_cb; }

private:
    BYTE* m_pbBase;
    size_t m_cb = 0;
};

template <typename Fill> BOOL ReturnFlat(void* pvData, DWORD* pcbData, Fill fill)
{
    CFlatWriter measure(nullptr);
    fill(measure);
    const size_t cb = measure.Size();
    if (pvData != nullptr) {
        if (*pcbData < cb) {
            *pcbData = static_cast<DWORD>(cb);
            SetLastError(static_cast<DWORD>(HRESULT_FROM_WIN32(ERROR_MORE_DATA)));
            return FALSE;
        }
        CFlatWriter write(static_cast<BYTE*>(pvData));
        fill(write);
    }
    *pcbData = static_cast<DWORD>(cb);
    return TRUE;
}

inline BOOL ReturnBytes(const void* pb, size_t cb, void* pvData, DWORD* pcbData)
{
    return ReturnFlat(pvData, pcbData, [&](CFlatWriter& w) { w.Copy(pb, cb); });
}

} // namespace crypt_detail
