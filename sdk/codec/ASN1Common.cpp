/*
 * Writes and reads the identifier and length octets that both engines share, and fetches them from
 * a buffer or a stream. ReadTLV takes the tag, hands the next position to ReadLength, and both
 * pull their octets through Source. For a stream, Source keeps the last window it loaded, so the
 * window's start and fill must change together. Range ends come from the caller, and a header that
 * fails is traced where the failure is found and reported as -1.
 */
#include "sdk/codec/ASN1Common.h"

#include "sdk/codec/FileStream.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace asn1 {

// Values up to 127 take one octet; above that the first octet counts the big-endian octets that
// follow. For 300 (0x012C) the loop finds two, giving 82 01 2C and a return of 3.
int EncodeLengthOctets(uint64_t ullLength, BYTE (&abyOut)[MAX_LENGTH_OCTETS])
{
    if (ullLength <= 0x7F) {
        abyOut[0] = static_cast<BYTE>(ullLength);
        return 1;
    }
    int nOctets = 0;
    for (uint64_t v = ullLength; v != 0; v >>= 8)
        ++nOctets;
    abyOut[0] = static_cast<BYTE>(0x80 | nOctets);
    for (int i = 0; i < nOctets; ++i)
        abyOut[1 + i] = static_cast<BYTE>(ullLength >> (8 * (nOctets - 1 - i)));
    return 1 + nOctets;
}

int TotalSize(DWORD nLengthOfLength, DWORD nValueLength, bool bIndefinite)
{
    if (bIndefinite) return -1;
    // The sum is made in 64 bits because a length read from four octets can be 0xFFFFFFFF, which
    // would wrap a DWORD.
    uint64_t ullTotal = 1ull + nLengthOfLength + nValueLength;
    return ullTotal > INT_MAX ? INT_MAX : static_cast<int>(ullTotal);
}

bool ReadFileRange(FILE* fp, uint64_t ullOffset, BYTE* pbyOut, size_t cb)
{
    if (!SeekStream(fp, ullOffset)) return false;
    // fread loops over short reads itself; fewer octets than asked means end of file or an
    // error, and either ends the read.
    return fread(pbyOut, 1, cb, fp) == cb;
}

bool Source::LoadWindow(uint64_t ullOffset)
{
    // ullOffset must not exceed m_ullSize, or the subtraction wraps; Read and FindZeroPair make
    // sure of that first.
    size_t cb = static_cast<size_t>(std::min<uint64_t>(WINDOW_SIZE, m_ullSize - ullOffset));
    // Emptied before the read, so that after a failure Read finds no stale octets and loads again.
    m_cbWindow = 0;
    if (!ReadFileRange(m_fp, ullOffset, m_abyWindow, cb)) return false;
    m_ullWindowStart = ullOffset;
    m_cbWindow = cb;
    return true;
}

bool Source::Read(uint64_t ullOffset, BYTE* pbyOut, size_t cb)
{
    // Compared by subtraction, since ullOffset + cb could wrap for a huge offset.
    if (ullOffset > m_ullSize || cb > m_ullSize - ullOffset) return false;
    if (cb == 0) return true;
    if (m_pbyBuffer != nullptr) {
        std::memcpy(pbyOut, m_pbyBuffer + ullOffset, cb);
        return true;
    }
    if (m_fp == nullptr) return false;
    if (cb > WINDOW_SIZE) return ReadFileRange(m_fp, ullOffset, pbyOut, cb);
    // A request that straddles the window's end reloads from its own offset: with octets 0 to 4095
    // held, 2 octets at 4095 end at 4097 and miss.
    if (ullOffset < m_ullWindowStart || ullOffset + cb > m_ullWindowStart + m_cbWindow) {
        if (!LoadWindow(ullOffset)) return false;
    }
    std::memcpy(pbyOut, m_abyWindow + (ullOffset - m_ullWindowStart), cb);
    return true;
}

bool Source::FindZeroPair(uint64_t ullFrom, uint64_t ullEnd, uint64_t* pullPair)
{
    ullEnd = std::min(ullEnd, m_ullSize);
    if (m_pbyBuffer != nullptr) {
        const BYTE* p = m_pbyBuffer + ullFrom;
        const BYTE* pEnd = m_pbyBuffer + std::max(ullFrom, ullEnd);
        while (p + 1 < pEnd) {
            // The search stops one octet early, so pZero[1] still lies inside the range.
            const BYTE* pZero = static_cast<const BYTE*>(std::memchr(p, 0, pEnd - 1 - p));
            if (pZero == nullptr) return false;
            if (pZero[1] == 0) {
                *pullPair = static_cast<uint64_t>(pZero - m_pbyBuffer);
                return true;
            }
            p = pZero + 1;
        }
        return false;
    }
    if (m_fp == nullptr) return false;
    // Carried across windows so that a pair split between them is found: scanning from 0, zeros at
    // 4095 and 4096 match at i = 0 of the second window, giving 4096 + 0 - 1 = 4095.
    bool bPreviousZero = false;
    for (uint64_t ullPos = ullFrom; ullPos < ullEnd;) {
        if (!LoadWindow(ullPos)) return false;
        size_t cb = static_cast<size_t>(std::min<uint64_t>(m_cbWindow, ullEnd - ullPos));
        for (size_t i = 0; i < cb; ++i) {
            bool bZero = m_abyWindow[i] == 0;
            if (bZero && bPreviousZero) {
                *pullPair = ullPos + i - 1;
                return true;
            }
            bPreviousZero = bZero;
        }
        ullPos += cb;
    }
    return false;
}

void TraceReaderFailure(const StepName& function, const char* pszFile, int nLine,
                        const char* pszStep, const char* pszReason)
{
    TraceStepFailA(pszFile, nLine, function.pszName, pszStep, -1, pszReason);
}

namespace {

// Fills the length fields of pTLV and leaves byTag to ReadTLV. The flag, not the value, marks an
// indefinite length: 84 FF FF FF FF is definite yet also yields 0xFFFFFFFF.
int ReadLength(Source& source, uint64_t ullPos, uint64_t ullRangeEnd, const ReaderPolicy& policy,
               TLV* pTLV)
{
    const StepName& self = policy.getLength;
    TraceHelper th(self.lpwszName);
    BYTE byFirst = 0;
    if (ullPos >= ullRangeEnd || !source.Read(ullPos, &byFirst, 1)) {
        TraceReaderFailure(self, __FILE_NAME__, __LINE__, "Read length octet",
                           "position >= range end");
        return -1;
    }
    if (byFirst < 0x80) {
        pTLV->nLengthOfLength = 1;
        pTLV->nValueLength = byFirst;
        pTLV->ullValueOffset = ullPos + 1;
        pTLV->bIndefinite = false;
        return 0;
    }
    if (byFirst == 0x80) {
        pTLV->nLengthOfLength = 1;
        pTLV->nValueLength = INDEFINITE_LENGTH;
        pTLV->ullValueOffset = ullPos + 1;
        pTLV->bIndefinite = true;
        return 0;
    }
    // More than four length octets cannot be held in 32 bits; they are refused rather than
    // folded into a wrong length.
    const DWORD nOctets = byFirst & 0x7F;
    if (nOctets > 4) {
        TraceReaderFailure(self, __FILE_NAME__, __LINE__, "Check length octets",
                           "nLengthOctets > 4");
        return -1;
    }
    BYTE abyLength[4];
    if (ullPos + 1 + nOctets > ullRangeEnd || !source.Read(ullPos + 1, abyLength, nOctets)) {
        TraceReaderFailure(self, __FILE_NAME__, __LINE__, "Read length octets",
                           "length octets beyond range");
        return -1;
    }
    DWORD nLength = 0;
    // Big-endian, and padding is accepted: 82 01 2C gives 300, 82 00 05 gives 5.
    for (DWORD i = 0; i < nOctets; ++i)
        nLength = (nLength << 8) | abyLength[i];
    pTLV->nLengthOfLength = 1 + nOctets;
    pTLV->nValueLength = nLength;
    pTLV->ullValueOffset = ullPos + 1 + nOctets;
    pTLV->bIndefinite = false;
    return 0;
}

} // namespace

int ReadTLV(Source& source, uint64_t ullPos, uint64_t ullRangeEnd, bool bCheckValueEnd,
            const ReaderPolicy& policy, TLV* pTLV)
{
    const StepName& self = policy.parseTLV;
    TraceHelper th(self.lpwszName);
    if (ullPos >= ullRangeEnd || !source.Read(ullPos, &pTLV->byTag, 1)) {
        TraceReaderFailure(self, __FILE_NAME__, __LINE__, "Read tag octet",
                           "position >= range end");
        return -1;
    }
    int nResult = ReadLength(source, ullPos + 1, ullRangeEnd, policy, pTLV);
    if (nResult != 0) return nResult;
    if (bCheckValueEnd && !pTLV->bIndefinite &&
        pTLV->ullValueOffset + pTLV->nValueLength > ullRangeEnd) {
        TraceReaderFailure(self, __FILE_NAME__, __LINE__, "Check value range",
                           "value end > range end");
        return -1;
    }
    return 0;
}

// The count includes the pair itself: a value at 10 with zeros at 14 and 15 gives 14 + 2 - 10 = 6.
// Inner octets are not parsed, so the first two adjacent zeros end the value.
int FindIndefiniteLength(Source& source, uint64_t ullValueOffset, uint64_t ullRangeEnd,
                         const ReaderPolicy& policy, DWORD* pnValueLength)
{
    const StepName& self = policy.infiniteLength;
    TraceHelper th(self.lpwszName);
    uint64_t ullPair = 0;
    if (!source.FindZeroPair(ullValueOffset, ullRangeEnd, &ullPair)) {
        TraceReaderFailure(self, __FILE_NAME__, __LINE__, "Find end-of-contents",
                           "no two zero octets");
        return -1;
    }
    *pnValueLength = static_cast<DWORD>(ullPair + 2 - ullValueOffset);
    return 0;
}

} // namespace asn1
