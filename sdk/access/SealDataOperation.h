// Seal records kept on PKCS#11 tokens, and their readers.
//
// A seal record (SealData) is the whole CKA_VALUE of one data object. Integers are unsigned
// 32-bit little-endian, texts carry no terminator, nothing is padded:
//
//   image length L1 | image | user length L2 | user | organisation length L3 | organisation |
//   description length L4 | description | subject length L5 | certificate subject |
//   valid from (DATE, 8 bytes) | valid to (DATE, 8 bytes)
//
// so a record is L1 + L2 + L3 + L4 + L5 + 36 bytes; bytes after the second date are ignored.
// The image is the version: a GIF record (bytes 0-2 "GIF") is the older one, its texts in code
// page 936 and its dates present but unread; a PNG record (bytes 1-3 "PNG") holds UTF-8 texts
// and both dates. A record with any other image is not a seal.
#pragma once

#include "platform/core/WinTypes.h"
#include "sdk/codec/ErrorCode.h"

#include <cstddef>
#include <memory>
#include <string>

inline constexpr DWORD SEAL_VERSION_GIF = 0x10000;
inline constexpr DWORD SEAL_VERSION_PNG = 0x10001;

enum : DWORD {
    IMAGETYPE_UNKNOWN = 0,
    IMAGETYPE_GIF = 1,
    IMAGETYPE_PNG = 2,
};

// The most seals GetAllSealInfo returns: its array has this many entries.
inline constexpr UINT MAX_SEAL_INFO_COUNT = 5;

// One decoded seal, or empty (version 0, no buffers).
//
// Each text buffer holds UTF-8 and a zero byte after it. The lengths are those of the stored
// record: for a PNG record the byte length of the text; for a GIF record the code page 936
// length (for the subject, after a space was added behind each comma), which may differ from
// the UTF-8 text's. Every buffer has at least its length + 1 bytes, so code that copies
// "length" bytes never reads past it.
struct SealInfo {
    DWORD dwVersion = 0;
    DWORD dwImageLength = 0;
    std::unique_ptr<BYTE[]> lpImageData; // the image exactly as stored
    DWORD dwUserLength = 0;
    std::unique_ptr<char[]> lpUser;
    DWORD dwOrganizationLength = 0;
    std::unique_ptr<char[]> lpOrganization;
    DWORD dwDescriptionLength = 0;
    std::unique_ptr<char[]> lpDescription; // the seal's display name
    DWORD dwCertSubjectDNLength = 0;
    std::unique_ptr<char[]> lpCertSubjectDN;
    DWORD dwReservedLength = 0; // filled by no reader or writer; released with the others
    std::unique_ptr<BYTE[]> lpReserved;
    DATE dtValidFrom = 0; // 0 for a GIF record
    DATE dtValidTo = 0;
};

// Decodes one record. Fails with E_INVALIDARG (no data, no record or size 0), 0x8007000B (a
// length or date running past the end), 0x8007065E (an image neither GIF nor PNG), the
// converted system error of a text that cannot be converted, or E_OUTOFMEMORY. The SealInfo
// is written only on success.
ErrorCode ParseSealData(SealInfo* pstSealInfo, const BYTE* lpSealData, DWORD dwSealDataSize);

// The same record with its items byte for byte as stored: a GIF record's texts stay in code
// page 936 with their stored lengths, and its dates are read (a missing second one reads as 0).
// For writing a record back in its own version; a PNG record reads as with ParseSealData.
ErrorCode ParseSealDataAsStored(SealInfo* pstSealInfo, const BYTE* lpSealData,
                                DWORD dwSealDataSize);

// The first readable seal among the data objects of the token in the module's first slot.
// Without PIN no login is made and only public objects are seen. 0xA0071607 when no object
// holds a seal.
ErrorCode GetSealInfo(SealInfo* pstSealInfo, DWORD hModuleHandle, LPCSTR lpPin);

// Up to MAX_SEAL_INFO_COUNT seals into the caller's array, from the data objects with the
// label (all data objects when it is null). The count is written only when a seal was found;
// otherwise 0xA0071607.
ErrorCode GetAllSealInfo(SealInfo* pstSealInfo, LPCSTR lpPin, DWORD hModuleHandle, LPCSTR lpLabel,
                         UINT* pnSealInfoCount);

// Serialises the five items and the two dates into a new record (the version and the reserved
// pair are not written): the lengths as stored, then exactly that many bytes of each buffer.
// E_INVALIDARG for a missing record or a buffer missing behind a length, or when the record
// would not fit 32 bits; E_OUTOFMEMORY. The outputs are written only on success.
ErrorCode CreateSealData(DWORD* pdwSealDataSize, const SealInfo* pstSealInfo,
                         std::unique_ptr<BYTE[]>* ppSealData);

// Frees the buffers and empties the record; a null record is ignored.
void CleanupSealInfo(SealInfo* pstSealInfo);

// IMAGETYPE_GIF, IMAGETYPE_PNG or IMAGETYPE_UNKNOWN from the image's own bytes only.
DWORD GetImageType(const BYTE* lpImageData, DWORD dwImageLength);

// Code page 936 text to a new zero-terminated UTF-8 buffer; its length without the zero.
ErrorCode LocalCharSetToUTF8(LPCSTR lpLocalChars, std::unique_ptr<char[]>* ppUTF8Chars,
                             size_t* pcbUTF8Chars);

// Puts a space after every comma (one already followed by a space gets a second one), as the
// older records' subjects are shown: "CN=abc,O=def" becomes "CN=abc, O=def".
void AddWhileSpaceDelimiter(std::string& strText);
