// Global memory, memory streams, and GDI+ drawing with cairo onto device contexts and bitmaps.
#include "platform/core/LastError.h"
#include "platform/ui/GdiPlusInternal.h"
#include "platform/ui/UiInternal.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

using namespace ui_internal;

// ---------------------------------------------------------------------------------------------
// Global memory: a block with its size in front; the handle is the address of the data.

namespace {

// With an 8-byte SIZE_T the two words take 16 bytes, so the data behind them keeps the alignment
// malloc usually gives.
struct BlockHeader {
    SIZE_T size;
    SIZE_T magic;
};
constexpr SIZE_T kBlockMagic = 0x474C4F42; // "GLOB"

// Steps back from the data to the header and checks its mark. The bytes just before a non-null
// handle must be readable, since they are read before anything is known about it.
BlockHeader* HeaderOf(HGLOBAL h)
{
    if (h == nullptr) return nullptr;
    auto* hdr = reinterpret_cast<BlockHeader*>(const_cast<BYTE*>(static_cast<const BYTE*>(h)) -
                                               sizeof(BlockHeader));
    return hdr->magic == kBlockMagic ? hdr : nullptr;
}

} // namespace

HGLOBAL GlobalAlloc(UINT uFlags, SIZE_T dwBytes)
{
    // The cap of 2^40 bytes also keeps the header's size from overflowing the sum below. A request
    // for 0 bytes passes and yields a non-null handle with no usable data.
    if (dwBytes > (SIZE_T(1) << 40)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    void* p = (uFlags & GMEM_ZEROINIT) ? std::calloc(1, sizeof(BlockHeader) + dwBytes)
                                       : std::malloc(sizeof(BlockHeader) + dwBytes);
    if (p == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    auto* hdr = static_cast<BlockHeader*>(p);
    hdr->size = dwBytes;
    hdr->magic = kBlockMagic;
    return hdr + 1;
}

// Blocks don't move, so locking only validates the handle and returns the same address.
LPVOID GlobalLock(HGLOBAL hMem)
{
    if (HeaderOf(hMem) == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return const_cast<void*>(hMem);
}

BOOL GlobalUnlock(HGLOBAL /*hMem*/)
{
    return FALSE; // no lock count is kept
}

// A result of 0 means either an empty block or a handle that HeaderOf rejects; no error is set to
// tell them apart.
SIZE_T GlobalSize(HGLOBAL hMem)
{
    BlockHeader* hdr = HeaderOf(hMem);
    return hdr != nullptr ? hdr->size : 0;
}

// Null signals success; a rejected handle comes back unchanged with the last error set.
HGLOBAL GlobalFree(HGLOBAL hMem)
{
    if (hMem == nullptr) return nullptr;
    BlockHeader* hdr = HeaderOf(hMem);
    if (hdr == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return hMem;
    }
    hdr->magic = 0;
    std::free(hdr);
    return nullptr;
}

namespace {

// A stream starts with one reference, which belongs to its creator. Only the reference count is
// atomic: the position and block need outside locking if threads share a stream.
class HGlobalStream final : public IStream {
public:
    HGlobalStream(HGLOBAL block, bool owns) : m_block(block), m_owns(owns) {}
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override
    {
        ULONG n = --m_refs;
        if (n == 0) delete this;
        return n;
    }
    HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) override
    {
        SIZE_T size = GlobalSize(m_block);
        // Seek may leave the position beyond the end, so it is compared first to stop the unsigned
        // subtraction wrapping. With size 10, position 8 and cb 4, n is 2 and the result is
        // S_FALSE.
        SIZE_T n = m_pos < size ? std::min<SIZE_T>(cb, size - m_pos) : 0;
        if (n > 0) std::memcpy(pv, static_cast<const BYTE*>(m_block) + m_pos, n);
        m_pos += n;
        if (pcbRead != nullptr) *pcbRead = static_cast<ULONG>(n);
        return n == cb ? S_OK : S_FALSE;
    }
    HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) override
    {
        SIZE_T size = GlobalSize(m_block);
        // Growth at least doubles the block, so repeated small writes don't copy it each time:
        // size 10, position 8 and cb 4 need 12 and allocate 20. If allocation fails, block and
        // position stay as they were.
        if (m_pos + cb > size) {
            HGLOBAL grown = GlobalAlloc(GMEM_FIXED, std::max<SIZE_T>(m_pos + cb, size * 2));
            if (grown == nullptr) return E_OUTOFMEMORY;
            std::memcpy(const_cast<void*>(grown), m_block, size);
            // A block the stream doesn't own stays with the caller, and later writes no longer
            // reach it. The replacement is the stream's own, hence m_owns becomes true.
            if (m_owns) GlobalFree(m_block);
            m_block = grown;
            m_owns = true;
        }
        std::memcpy(static_cast<BYTE*>(const_cast<void*>(m_block)) + m_pos, pv, cb);
        m_pos += cb;
        if (pcbWritten != nullptr) *pcbWritten = cb;
        return S_OK;
    }
    HRESULT Seek(LONGLONG move, DWORD origin, ULONGLONG* newPos) override
    {
        // An unknown origin gives -1, which the next check rejects along with targets before the
        // start. From the end of a 10-byte block, a move of -4 gives 6, while -11 fails and leaves
        // the position alone.
        long long base = origin == STREAM_SEEK_SET   ? 0
                         : origin == STREAM_SEEK_CUR ? static_cast<long long>(m_pos)
                         : origin == STREAM_SEEK_END ? static_cast<long long>(GlobalSize(m_block))
                                                     : -1;
        if (base < 0 || base + move < 0) return STG_E_INVALIDFUNCTION;
        m_pos = static_cast<SIZE_T>(base + move);
        if (newPos != nullptr) *newPos = m_pos;
        return S_OK;
    }
    HRESULT GetSize(ULONGLONG* pcbSize) override
    {
        if (pcbSize == nullptr) return E_POINTER;
        *pcbSize = GlobalSize(m_block);
        return S_OK;
    }

private:
    // Private, so that the object is destroyed through Release rather than by a direct delete.
    ~HGlobalStream() override
    {
        if (m_owns) GlobalFree(m_block);
    }
    HGLOBAL m_block;
    bool m_owns;
    SIZE_T m_pos = 0;
    std::atomic<ULONG> m_refs{1};
};

} // namespace

HRESULT CreateStreamOnHGlobal(HGLOBAL hGlobal, BOOL fDeleteOnRelease, IStream** ppstm)
{
    if (ppstm == nullptr) return E_INVALIDARG;
    *ppstm = nullptr;
    bool owns = fDeleteOnRelease != FALSE;
    // With no block given, the stream starts on an empty one and frees it itself, whatever
    // fDeleteOnRelease says.
    if (hGlobal == nullptr) {
        hGlobal = GlobalAlloc(GMEM_FIXED, 0);
        if (hGlobal == nullptr) return E_OUTOFMEMORY;
        owns = true;
    } else if (HeaderOf(hGlobal) == nullptr) {
        return E_INVALIDARG;
    }
    auto* s = new (std::nothrow) HGlobalStream(hGlobal, owns);
    if (s == nullptr) return E_OUTOFMEMORY;
    *ppstm = s;
    return S_OK;
}

// ---------------------------------------------------------------------------------------------
// GDI+

namespace Gdiplus {

std::atomic<int> g_gdiplusUsers{0};

namespace {

// Starts at 1 because GdiplusShutdown ignores a token of 0.
std::atomic<ULONG_PTR> g_nextToken{1};

} // namespace

Status GdiplusStartup(ULONG_PTR* token, const GdiplusStartupInput* input,
                      GdiplusStartupOutput* /*output*/)
{
    if (token == nullptr || input == nullptr) return InvalidParameter;
    if (input->GdiplusVersion != 1) return UnsupportedGdiplusVersion;
    ++g_gdiplusUsers;
    *token = g_nextToken++;
    return Ok;
}

void GdiplusShutdown(ULONG_PTR token)
{
    // Tokens aren't matched to their startup: a non-zero one lowers the count, which the second
    // test keeps from dropping below zero.
    if (token != 0 && g_gdiplusUsers > 0) --g_gdiplusUsers;
}

} // namespace Gdiplus
