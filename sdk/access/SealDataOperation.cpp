/*
 * Converts a seal between its flat byte record and a SealInfo, and looks for seals among the data
 * objects of a token. A record is a length-prefixed image, four length-prefixed texts and two
 * dates, all numbers lowest byte first. The token functions open a session, read the data objects
 * and hand the value of one after another to ParseSealData; an object whose value does not parse
 * is passed over. Parsing runs front to back through a RecordCursor into a local SealInfo, which
 * reaches the caller once the whole record has been accepted. CreateSealData writes the same
 * layout back.
 */
#include "sdk/access/SealDataOperation.h"

#include "platform/core/LastError.h"
#include "platform/core/StringConv.h"
#include "platform/core/WinTime.h"
#include "sdk/access/AccessTrace.h"
#include "sdk/access/PKCS11Kernel.h"
#include "sdk/codec/TraceHelper.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <utility>

// Each function names itself in kFunction; failures are traced under this source name.
#define SEAL_FAIL(step, reason, code)                                                              \
    TraceFailure(u"SealDataOperation", __LINE__, kFunction, step, reason, code)

namespace {

// Returned when a length or a date runs past the end of the record; the code below it stands for
// an image that is neither GIF nor PNG.
constexpr ErrorCode kRecordTooShort = HRESULT_FROM_WIN32(ERROR_BAD_FORMAT);
constexpr ErrorCode kNotASeal = HRESULT_FROM_WIN32(ERROR_UNSUPPORTED_TYPE);
// Five lengths and two dates.
constexpr std::uint64_t kSealRecordFixedSize = 5 * sizeof(DWORD) + 2 * sizeof(DATE);

// Reads a record front to back. Callers check with Has() before every read; the check is a
// subtraction from the bytes left, so no length can overflow it.
class RecordCursor {
public:
    // The cursor borrows the record and copies nothing, so the bytes must outlive it and the
    // pointers Take returns.
    RecordCursor(const BYTE* pbData, DWORD cbData) : m_pbData(pbData), m_cbData(cbData) {}
    // Relies on m_cbRead never exceeding m_cbData, else the unsigned subtraction would wrap to a
    // huge number. With 10 bytes of which 6 are read, Has(4) holds and Has(5) does not.
    bool Has(DWORD cb) const { return cb <= m_cbData - m_cbRead; }
    DWORD ReadDword()
    {
        // Built byte by byte, so neither the alignment of the record nor the byte order of the
        // machine matters: 2C 01 00 00 reads as 300.
        const BYTE* p = Take(sizeof(DWORD));
        return static_cast<DWORD>(p[0]) | static_cast<DWORD>(p[1]) << 8 |
               static_cast<DWORD>(p[2]) << 16 | static_cast<DWORD>(p[3]) << 24;
    }
    DATE ReadDate()
    {
        const BYTE* p = Take(sizeof(DATE));
        std::uint64_t bits = 0;
        // Starts at the highest byte, p[7], because the record stores the lowest first; the 64
        // bits are then taken unchanged as the double.
        for (int i = 7; i >= 0; --i)
            bits = bits << 8 | p[i];
        return std::bit_cast<DATE>(bits);
    }
    // Does no check of its own: a call without a preceding Has() for the same count would step
    // past the record and break the subtraction in Has().
    const BYTE* Take(DWORD cb)
    {
        const BYTE* p = m_pbData + m_cbRead;
        m_cbRead += cb;
        return p;
    }

private:
    const BYTE* m_pbData;
    DWORD m_cbData;
    DWORD m_cbRead = 0;
};

// A zero-filled buffer one byte longer than the text it receives.
template <typename T>
std::unique_ptr<T[]> NewTextBuffer(const void* pSource, size_t cbCopy, size_t cbTotal)
{
    // The trailing parentheses zero the whole array, which supplies the terminator and any padding
    // between cbCopy and cbTotal. cbCopy counts bytes and must not exceed the buffer; a failed
    // allocation comes back as null for the caller to report.
    std::unique_ptr<T[]> buffer(new (std::nothrow) T[cbTotal + 1]());
    if (buffer && cbCopy != 0) std::memcpy(buffer.get(), pSource, cbCopy);
    return buffer;
}

// An OLE date as "YYYY-MM-DD hh:mm:ss" for the trace; the number itself when out of range.
void FormatDate(DATE dt, char (&out)[64])
{
    SYSTEMTIME st{};
    if (!VariantTimeToSystemTime(dt, &st)) {
        std::snprintf(out, sizeof out, "%g", dt);
        return;
    }
    std::snprintf(out, sizeof out, "%04d-%02d-%02d %02d:%02d:%02d", st.wYear, st.wMonth, st.wDay,
                  st.wHour, st.wMinute, st.wSecond);
}

void TraceSeal(const SealInfo& info)
{
    // Leaves before any date is formatted when information tracing is off.
    if (!IsTraceEnabled(TRACE_FLAG_INFO)) return;
    TraceNumberA("ParseSealData", "Version", info.dwVersion);
    TraceValueA("ParseSealData", "User", info.lpUser.get());
    TraceValueA("ParseSealData", "Organization", info.lpOrganization.get());
    TraceValueA("ParseSealData", "Description", info.lpDescription.get());
    TraceValueA("ParseSealData", "Certificate subject", info.lpCertSubjectDN.get());
    char date[64];
    FormatDate(info.dtValidFrom, date);
    TraceValueA("ParseSealData", "Valid from", date);
    FormatDate(info.dtValidTo, date);
    TraceValueA("ParseSealData", "Valid to", date);
}

// The four texts of a record, in their order, with the SealInfo fields they fill.
struct TextField {
    LPCWSTR lpwszReason;  // the length check's reason
    LPCWSTR lpwszConvert; // the conversion's step for a GIF record
    // Set for the certificate subject alone; ReadText then puts a space after its commas when it
    // converts an older record.
    bool bSubject;
    // Pointers to members let one loop in ParseRecord fill all four length and buffer pairs.
    DWORD SealInfo::*pLength;
    std::unique_ptr<char[]> SealInfo::*pBuffer;
};

// The rows must stay in the order of the record, since ParseRecord reads one text per row from a
// cursor that cannot go back.
constexpr TextField kTextFields[] = {
    {u"dwSealDataSize < ((DWORD)(lpCursorPtr - lpSealData) + dwUserLength)",
     u"LocalCharSetToUTF8 - User", false, &SealInfo::dwUserLength, &SealInfo::lpUser},
    {u"dwSealDataSize < ((DWORD)(lpCursorPtr - lpSealData) + dwOrganizationLength)",
     u"LocalCharSetToUTF8 - Organization", false, &SealInfo::dwOrganizationLength,
     &SealInfo::lpOrganization},
    {u"dwSealDataSize < ((DWORD)(lpCursorPtr - lpSealData) + dwDescriptionLength)",
     u"LocalCharSetToUTF8 - Description", false, &SealInfo::dwDescriptionLength,
     &SealInfo::lpDescription},
    {u"dwSealDataSize < ((DWORD)(lpCursorPtr - lpSealData) + dwCertSubjectDNLength)",
     u"LocalCharSetToUTF8 - Certificate subject", true, &SealInfo::dwCertSubjectDNLength,
     &SealInfo::lpCertSubjectDN},
};

// bGif here means "convert the text": ParseRecord passes false for a GIF record read as stored,
// which then takes the plain copy. The length is written last, after its buffer exists.
ErrorCode ReadText(RecordCursor& cursor, bool bGif, const TextField& field, DWORD* pdwLength,
                   std::unique_ptr<char[]>* ppBuffer)
{
    static constexpr WCHAR kFunction[] = u"ParseSealData";
    if (!cursor.Has(sizeof(DWORD)))
        return SEAL_FAIL(u"Check size",
                         u"dwSealDataSize < ((DWORD)(lpCursorPtr - lpSealData) + sizeof(DWORD))",
                         kRecordTooShort);
    DWORD dwLength = cursor.ReadDword();
    // The length comes from the record itself, so it is compared with the bytes left before
    // anything is taken or allocated. A length of 0 passes and gives an empty text.
    if (!cursor.Has(dwLength)) return SEAL_FAIL(u"Check size", field.lpwszReason, kRecordTooShort);
    const char* pText = reinterpret_cast<const char*>(cursor.Take(dwLength));

    // A plain copy keeps the bytes exactly, zeros inside the text included; the buffer's extra
    // byte ends it.
    if (!bGif) {
        *ppBuffer = NewTextBuffer<char>(pText, dwLength, dwLength);
        if (!*ppBuffer) return SEAL_FAIL(u"New buffer", u"!lpBuffer", E_OUTOFMEMORY);
        *pdwLength = dwLength;
        return VELM_OK;
    }

    // The older records' texts: up to the first zero, in code page 936.
    std::string local;
    // The string may throw when memory runs out; catching it here keeps to the error codes that
    // the callers check.
    try {
        // The text need not have a zero inside its stored length, so the scan is bounded by that
        // length and cannot run into the next field.
        local.assign(pText, ::strnlen(pText, dwLength));
        if (field.bSubject) {
            // Done before the conversion: the second byte of a code page 936 character is 0x40 or
            // higher, so a comma byte is a real comma. The length follows the new text: "CN=A,O=B"
            // of 8 bytes becomes "CN=A, O=B" and dwLength 9.
            AddWhileSpaceDelimiter(local);
            dwLength = static_cast<DWORD>(local.size());
        }
    } catch (const std::exception&) {
        return SEAL_FAIL(u"New buffer", u"!lpBuffer", E_OUTOFMEMORY);
    }
    // Example for the buffer size below: with a stored length of 10 and "ABC" before the first
    // zero, cbUtf8 is 3, and the buffer gets 10 characters plus the terminator, so reading
    // dwLength bytes stays inside it.
    std::unique_ptr<char[]> utf8;
    size_t cbUtf8 = 0;
    if (ErrorCode ec = LocalCharSetToUTF8(local.c_str(), &utf8, &cbUtf8); ec != VELM_OK)
        return SEAL_FAIL(field.lpwszConvert, u"LocalCharSetToUTF8", ec);
    // The stored length is kept; the buffer covers it even where the UTF-8 text is shorter.
    *ppBuffer = NewTextBuffer<char>(utf8.get(), cbUtf8, std::max<size_t>(cbUtf8, dwLength));
    if (!*ppBuffer) return SEAL_FAIL(u"New buffer", u"!lpBuffer", E_OUTOFMEMORY);
    *pdwLength = dwLength;
    return VELM_OK;
}

// The seal in one object from the kernel's data-object list.
ErrorCode ParseObjectValue(SealInfo* pstSealInfo, const CkObject& object)
{
    const CkAttribute* pValue = nullptr;
    // The size is tested before the index is used, and the type as well, because the position
    // holds CKA_VALUE only for objects read with the data template.
    if (object.Attributes.size() > CK_DATA_VALUE_INDEX &&
        object.Attributes[CK_DATA_VALUE_INDEX].type == CKA_VALUE)
        pValue = &object.Attributes[CK_DATA_VALUE_INDEX];
    // Passing null on purpose makes the parser answer E_INVALIDARG, so an object without a
    // readable value counts as one that is no seal.
    if (pValue == nullptr || !pValue->pValue) return ParseSealData(pstSealInfo, nullptr, 0);
    return ParseSealData(pstSealInfo, pValue->pValue.get(), static_cast<DWORD>(pValue->ulValueLen));
}

// The data objects of the token in a module's first slot, read in a session of their own
// that is closed again on every path.
class TokenDataObjects {
public:
    TokenDataObjects() = default;
    ~TokenDataObjects()
    {
        // Handle 0 means that no session was opened. A session opened before the enumeration
        // failed is closed here too.
        if (m_hSession != 0) CkDisconnect(m_hSession);
    }
    // A copy would close the same session a second time.
    TokenDataObjects(const TokenDataObjects&) = delete;
    TokenDataObjects& operator=(const TokenDataObjects&) = delete;

    // The parameter is called kFunction because SEAL_FAIL picks up that name, so failures are
    // traced under the calling function. A null label reads all data objects.
    ErrorCode Read(LPCWSTR kFunction, DWORD hModuleHandle, LPCSTR lpPin, LPCSTR lpLabel)
    {
        if (ErrorCode ec = CkConnect(&m_hSession, hModuleHandle, lpPin); ec != VELM_OK)
            return SEAL_FAIL(u"CkConnect (Kernel)", u"ulRetCode != VELM_OK", ec);
        if (ErrorCode ec = CkEnumerateDataObjects(lpLabel, m_hSession, &m_objects); ec != VELM_OK)
            return SEAL_FAIL(u"CkEnumerateAllObjects (Kernel)", u"ulRetCode != VELM_OK", ec);
        return VELM_OK;
    }
    const CkObjectList& Objects() const { return m_objects; }

private:
    CK_SESSION_HANDLE m_hSession = 0;
    CkObjectList m_objects;
};

// Declared ahead because the two public parsers below call it before its definition, which sits in
// the reopened unnamed namespace.
ErrorCode ParseRecord(SealInfo* pstSealInfo, const BYTE* lpSealData, DWORD dwSealDataSize,
                      bool bAsStored);

} // namespace

DWORD GetImageType(const BYTE* lpImageData, DWORD dwImageLength)
{
    if (lpImageData == nullptr) return IMAGETYPE_UNKNOWN;
    if (dwImageLength >= 3 && std::memcmp(lpImageData, "GIF", 3) == 0) return IMAGETYPE_GIF;
    // Four bytes are needed because the comparison covers offsets 1 to 3; the first byte is not
    // looked at.
    if (dwImageLength >= 4 && std::memcmp(lpImageData + 1, "PNG", 3) == 0) return IMAGETYPE_PNG;
    return IMAGETYPE_UNKNOWN;
}

void AddWhileSpaceDelimiter(std::string& strText)
{
    // The search resumes at pos + 2, behind the comma and the new space: "A,B,C" becomes "A, B,C"
    // and then "A, B, C". A comma that already has a space gets another one.
    for (size_t pos = strText.find(','); pos != std::string::npos; pos = strText.find(',', pos + 2))
        strText.insert(pos + 1, 1, ' ');
}

// Goes through UTF-16, measuring and then converting at both steps. The count returned leaves out
// the terminator: the two GBK bytes D6 D0 need 2 wide characters and 4 UTF-8 bytes with their
// zeros, and the count is 3. Both outputs are written only after everything has succeeded.
ErrorCode LocalCharSetToUTF8(LPCSTR lpLocalChars, std::unique_ptr<char[]>* ppUTF8Chars,
                             size_t* pcbUTF8Chars)
{
    static constexpr WCHAR kFunction[] = u"LocalCharSetToUTF8";
    TraceHelper th(kFunction);
    if (lpLocalChars == nullptr || ppUTF8Chars == nullptr || pcbUTF8Chars == nullptr)
        return SEAL_FAIL(u"Check parameter", u"lpLocalChars == NULL", E_INVALIDARG);
    // Length -1 includes the terminator in the result, so even an empty text gives 1 and a result
    // of 0 can only mean failure.
    int nUnicodeLen = MultiByteToWideChar(CP_GBK, 0, lpLocalChars, -1, nullptr, 0);
    if (nUnicodeLen == 0)
        return SEAL_FAIL(u"MultiByteToWideChar", u"nUnicodeLen == 0",
                         ConvertLastError(GetLastError()));
    std::unique_ptr<WCHAR[]> wide(new (std::nothrow) WCHAR[nUnicodeLen]());
    if (!wide) return SEAL_FAIL(u"New buffer", u"!lpwUnicodeChars", E_OUTOFMEMORY);
    if (MultiByteToWideChar(CP_GBK, 0, lpLocalChars, -1, wide.get(), nUnicodeLen) == 0)
        return SEAL_FAIL(u"MultiByteToWideChar (1)", u"nUnicodeLen == 0",
                         ConvertLastError(GetLastError()));
    int nAsciiLen = WideCharToMultiByte(CP_UTF8, 0, wide.get(), -1, nullptr, 0, nullptr, nullptr);
    if (nAsciiLen == 0)
        return SEAL_FAIL(u"WideCharToMultiByte (1)", u"nAsciiLen == 0",
                         ConvertLastError(GetLastError()));
    std::unique_ptr<char[]> utf8(new (std::nothrow) char[nAsciiLen]());
    if (!utf8) return SEAL_FAIL(u"New buffer", u"!lpAsciiChars", E_OUTOFMEMORY);
    if (WideCharToMultiByte(CP_UTF8, 0, wide.get(), -1, utf8.get(), nAsciiLen, nullptr, nullptr) ==
        0)
        return SEAL_FAIL(u"WideCharToMultiByte (2)", u"nAsciiLen == 0",
                         ConvertLastError(GetLastError()));
    *pcbUTF8Chars = std::strlen(utf8.get());
    *ppUTF8Chars = std::move(utf8);
    return VELM_OK;
}

ErrorCode ParseSealData(SealInfo* pstSealInfo, const BYTE* lpSealData, DWORD dwSealDataSize)
{
    TraceHelper th(u"ParseSealData");
    return ParseRecord(pstSealInfo, lpSealData, dwSealDataSize, false);
}

// Keeps the text bytes and lengths as they are in the record, so CreateSealData can write the same
// texts back.
ErrorCode ParseSealDataAsStored(SealInfo* pstSealInfo, const BYTE* lpSealData, DWORD dwSealDataSize)
{
    TraceHelper th(u"ParseSealDataAsStored");
    return ParseRecord(pstSealInfo, lpSealData, dwSealDataSize, true);
}

namespace {

// The reader proper. As stored, a GIF record's texts are kept in code page 936 and its dates
// are read like a PNG record's (a missing second date reads as 0).
ErrorCode ParseRecord(SealInfo* pstSealInfo, const BYTE* lpSealData, DWORD dwSealDataSize,
                      bool bAsStored)
{
    // Both public parsers come through here, so their failures are traced under this one name.
    static constexpr WCHAR kFunction[] = u"ParseSealData";
    if (lpSealData == nullptr || pstSealInfo == nullptr || dwSealDataSize == 0)
        return SEAL_FAIL(u"Check parameter",
                         u"lpSealData == NULL || pstSealInfo == NULL || dwSealDataSize == 0",
                         E_INVALIDARG);
    if (dwSealDataSize < sizeof(DWORD))
        return SEAL_FAIL(u"Check size", u"dwSealDataSize < sizeof(DWORD)", kRecordTooShort);

    RecordCursor cursor(lpSealData, dwSealDataSize);
    // Filled locally and moved out at the end: an early return frees what was read so far and
    // leaves the caller's SealInfo untouched.
    SealInfo info;
    info.dwImageLength = cursor.ReadDword();
    if (!cursor.Has(info.dwImageLength))
        return SEAL_FAIL(u"Check size",
                         u"dwSealDataSize < ((DWORD)(lpCursorPtr - lpSealData) + dwImageDataSize)",
                         kRecordTooShort);
    const BYTE* pImage = cursor.Take(info.dwImageLength);
    DWORD dwImageType = GetImageType(pImage, info.dwImageLength);
    // This also refuses an image length of 0, so the allocation below is at least 3 bytes.
    if (dwImageType == IMAGETYPE_UNKNOWN)
        return SEAL_FAIL(u"GetImageType", u"dwImageType == IMAGETYPE_UNKNOWN", kNotASeal);
    info.lpImageData.reset(new (std::nothrow) BYTE[info.dwImageLength]);
    if (!info.lpImageData) return SEAL_FAIL(u"New buffer", u"!lpImageData", E_OUTOFMEMORY);
    std::memcpy(info.lpImageData.get(), pImage, info.dwImageLength);

    bool bGif = dwImageType == IMAGETYPE_GIF;
    info.dwVersion = bGif ? SEAL_VERSION_GIF : SEAL_VERSION_PNG;
    for (const TextField& field : kTextFields) {
        if (ErrorCode ec = ReadText(cursor, bGif && !bAsStored, field, &(info.*field.pLength),
                                    &(info.*field.pBuffer));
            ec != VELM_OK)
            return ec;
    }

    // Both records carry the dates; only the newer one's are read.
    static constexpr WCHAR kDateReason[] =
        u"dwSealDataSize < ((DWORD)(lpCursorPtr - lpSealData) + sizeof(DATE))";
    // One date must be present even where it is not read. With 8 bytes left after the texts, a GIF
    // record passes and a PNG record fails the next check. Bytes after the dates are ignored.
    if (!cursor.Has(sizeof(DATE))) return SEAL_FAIL(u"Check size", kDateReason, kRecordTooShort);
    if (!bGif) {
        if (!cursor.Has(2 * sizeof(DATE)))
            return SEAL_FAIL(u"Check size", kDateReason, kRecordTooShort);
        info.dtValidFrom = cursor.ReadDate();
        info.dtValidTo = cursor.ReadDate();
    } else if (bAsStored) {
        info.dtValidFrom = cursor.ReadDate();
        if (cursor.Has(sizeof(DATE))) info.dtValidTo = cursor.ReadDate();
    }
    // Must come before the move, which empties the buffers being traced.
    TraceSeal(info);
    *pstSealInfo = std::move(info);
    return VELM_OK;
}

} // namespace

void CleanupSealInfo(SealInfo* pstSealInfo)
{
    // Assigning a fresh SealInfo frees the old buffers and resets the other fields in one step.
    if (pstSealInfo != nullptr) *pstSealInfo = SealInfo{};
}

ErrorCode GetSealInfo(SealInfo* pstSealInfo, DWORD hModuleHandle, LPCSTR lpPin)
{
    static constexpr WCHAR kFunction[] = u"GetSealInfo";
    TraceHelper th(kFunction);
    // The PIN may be null here: CkConnect then skips the login, and the search covers what the
    // session sees without one.
    if (hModuleHandle == 0 || pstSealInfo == nullptr)
        return SEAL_FAIL(u"Check parameter", u"hModuleHandle == NULL || pstSealInfo == NULL",
                         E_INVALIDARG);
    TokenDataObjects token;
    if (ErrorCode ec = token.Read(kFunction, hModuleHandle, lpPin, nullptr); ec != VELM_OK)
        return ec;
    for (const CkObject& object : token.Objects()) {
        // The first object that parses wins, in the order of the enumeration. The seal owns its
        // buffers, so it outlives the session that token closes on return.
        if (ParseObjectValue(pstSealInfo, object) == VELM_OK) return VELM_OK;
        CleanupSealInfo(pstSealInfo);
    }
    return SEAL_FAIL(u"Find seal", u"uObjectCount == 0", VELM_E_SEAL_NOT_EXIST);
}

// pstSealInfo is an array that needs room for MAX_SEAL_INFO_COUNT entries, as no size is passed
// in. The count is written on success only.
ErrorCode GetAllSealInfo(SealInfo* pstSealInfo, LPCSTR lpPin, DWORD hModuleHandle, LPCSTR lpLabel,
                         UINT* pnSealInfoCount)
{
    static constexpr WCHAR kFunction[] = u"GetAllSealInfo";
    TraceHelper th(kFunction);
    if (hModuleHandle == 0 || lpPin == nullptr || pnSealInfoCount == nullptr ||
        pstSealInfo == nullptr)
        return SEAL_FAIL(u"Check parameter",
                         u"hModuleHandle == NULL || lpPin == NULL || NULL == pnSealInfoCount",
                         E_INVALIDARG);
    TokenDataObjects token;
    if (ErrorCode ec = token.Read(kFunction, hModuleHandle, lpPin, lpLabel); ec != VELM_OK)
        return ec;
    UINT nCount = 0;
    for (const CkObject& object : token.Objects()) {
        // Tested before the array is indexed. Objects beyond the limit are left out and the call
        // still succeeds.
        if (nCount == MAX_SEAL_INFO_COUNT) break;
        // The index moves on only after a success, so the results have no gaps: if the second of
        // three objects is no seal, the others land in entries 0 and 1 and the count is 2.
        if (ParseObjectValue(&pstSealInfo[nCount], object) == VELM_OK)
            ++nCount;
        else
            CleanupSealInfo(&pstSealInfo[nCount]);
    }
    if (nCount == 0) return SEAL_FAIL(u"Find seal", u"uObjectCount == 0", VELM_E_SEAL_NOT_EXIST);
    *pnSealInfoCount = nCount;
    return VELM_OK;
}

ErrorCode CreateSealData(DWORD* pdwSealDataSize, const SealInfo* pstSealInfo,
                         std::unique_ptr<BYTE[]>* ppSealData)
{
    static constexpr WCHAR kFunction[] = u"CreateSealData";
    TraceHelper th(kFunction);
    if (pdwSealDataSize == nullptr || pstSealInfo == nullptr || ppSealData == nullptr)
        return SEAL_FAIL(u"Check parameter", u"pstSealInfo == NULL", E_INVALIDARG);
    const SealInfo& info = *pstSealInfo;
    // The order must match the one ParseRecord reads: the image, then the texts as in kTextFields.
    // The version is not written, since the reader derives it from the image.
    struct Item {
        DWORD dwLength;
        const void* pData;
    } items[] = {
        {info.dwImageLength, info.lpImageData.get()},
        {info.dwUserLength, info.lpUser.get()},
        {info.dwOrganizationLength, info.lpOrganization.get()},
        {info.dwDescriptionLength, info.lpDescription.get()},
        {info.dwCertSubjectDNLength, info.lpCertSubjectDN.get()},
    };
    // Summed in 64 bits because five 32-bit lengths can exceed a DWORD. An image of 1000 bytes
    // with texts of 5, 3, 0 and 20 gives 36 + 1028 = 1064.
    std::uint64_t cbTotal = kSealRecordFixedSize;
    for (const Item& item : items) {
        // A null pointer is accepted with length 0; such a field is written as a bare zero length.
        if (item.dwLength != 0 && item.pData == nullptr)
            return SEAL_FAIL(u"Check parameter", u"dwLength != 0 && lpData == NULL", E_INVALIDARG);
        cbTotal += item.dwLength;
    }
    if (cbTotal > UINT32_MAX)
        return SEAL_FAIL(u"Check size", u"dwSealDataSize > 0xFFFFFFFF", E_INVALIDARG);

    std::unique_ptr<BYTE[]> record(new (std::nothrow) BYTE[cbTotal]());
    if (!record) return SEAL_FAIL(u"New buffer", u"!lpSealData", E_OUTOFMEMORY);
    BYTE* p = record.get();
    // Writes the lowest byte first and moves p on, the counterpart of ReadDword and ReadDate: 300
    // in four bytes is 2C 01 00 00.
    auto putBytes = [&p](std::uint64_t value, int nBytes) {
        for (int i = 0; i < nBytes; ++i)
            *p++ = static_cast<BYTE>(value >> (8 * i));
    };
    for (const Item& item : items) {
        putBytes(item.dwLength, sizeof(DWORD));
        if (item.dwLength != 0) std::memcpy(p, item.pData, item.dwLength);
        p += item.dwLength;
    }
    // The bit pattern of the double is stored, not a converted number, so a date reads back
    // exactly.
    putBytes(std::bit_cast<std::uint64_t>(info.dtValidFrom), sizeof(DATE));
    putBytes(std::bit_cast<std::uint64_t>(info.dtValidTo), sizeof(DATE));
    *pdwSealDataSize = static_cast<DWORD>(cbTotal);
    *ppSealData = std::move(record);
    return VELM_OK;
}
