#include "platform/oleaut/OleAuto.h"

#include <cstdlib>
#include <cstring>

namespace {

// The length prefix sits in the last 4 bytes of an 8-byte header, so the text itself keeps
// the allocation's 8-byte alignment.
constexpr size_t kHeader = 8;
// Room behind the text: a NUL character even after an odd byte length.
constexpr size_t kTrailer = 3;
// Byte lengths are kept below 2 GiB so that every length fits an INT as well.
constexpr size_t kMaxBytes = 0x7FFFFFF0;

BYTE* Block(BSTR bstr)
{
    return reinterpret_cast<BYTE*>(bstr) - kHeader;
}

DWORD ByteLength(BSTR bstr)
{
    DWORD cb;
    std::memcpy(&cb, reinterpret_cast<BYTE*>(bstr) - sizeof cb, sizeof cb);
    return cb;
}

// A BSTR of cb bytes, filled from pvSource (or zeros).
BSTR Allocate(const void* pvSource, size_t cb)
{
    if (cb > kMaxBytes) return nullptr;
    auto* pBlock = static_cast<BYTE*>(std::malloc(kHeader + cb + kTrailer));
    if (pBlock == nullptr) return nullptr;
    DWORD cbStored = static_cast<DWORD>(cb);
    std::memset(pBlock, 0, kHeader - sizeof cbStored);
    std::memcpy(pBlock + kHeader - sizeof cbStored, &cbStored, sizeof cbStored);
    if (pvSource != nullptr)
        std::memcpy(pBlock + kHeader, pvSource, cb);
    else
        std::memset(pBlock + kHeader, 0, cb);
    std::memset(pBlock + kHeader + cb, 0, kTrailer);
    return reinterpret_cast<BSTR>(pBlock + kHeader);
}

size_t TextLength(const OLECHAR* psz)
{
    size_t n = 0;
    while (psz[n] != 0)
        ++n;
    return n;
}

} // namespace

BSTR SysAllocString(const OLECHAR* psz)
{
    if (psz == nullptr) return nullptr;
    return Allocate(psz, TextLength(psz) * sizeof(OLECHAR));
}

BSTR SysAllocStringLen(const OLECHAR* strIn, UINT ui)
{
    return Allocate(strIn, static_cast<size_t>(ui) * sizeof(OLECHAR));
}

BSTR SysAllocStringByteLen(LPCSTR psz, UINT len)
{
    return Allocate(psz, len);
}

INT SysReAllocStringLen(BSTR* pbstr, const OLECHAR* psz, UINT len)
{
    if (pbstr == nullptr) return FALSE;
    // Copy before freeing: psz may point into the old string.
    BSTR bstrNew = SysAllocStringLen(psz, len);
    if (bstrNew == nullptr) return FALSE;
    SysFreeString(*pbstr);
    *pbstr = bstrNew;
    return TRUE;
}

INT SysReAllocString(BSTR* pbstr, const OLECHAR* psz)
{
    UINT len = psz == nullptr ? 0 : static_cast<UINT>(TextLength(psz));
    return SysReAllocStringLen(pbstr, psz, len);
}

void SysFreeString(BSTR bstrString)
{
    if (bstrString == nullptr) return;
    BYTE* pBlock = Block(bstrString);
    explicit_bzero(pBlock, kHeader + ByteLength(bstrString) + kTrailer);
    std::free(pBlock);
}

UINT SysStringLen(BSTR pbstr)
{
    return pbstr == nullptr ? 0 : ByteLength(pbstr) / sizeof(OLECHAR);
}

UINT SysStringByteLen(BSTR bstr)
{
    return bstr == nullptr ? 0 : ByteLength(bstr);
}
