// The SDK's error codes: HRESULT-style values, VELM_OK on success, top bit set on failure.
#pragma once

#include "platform/core/WinError.h"
#include "platform/core/WinTypes.h"

#include <cstdint>

using ErrorCode = HRESULT;

// Callers compare with this value instead of testing the sign, so any nonzero result, even a
// positive one such as 87, counts as failure.
inline constexpr ErrorCode VELM_OK = 0;

// The customer bit of a Win32 value carrying one of the toolkit's own codes.
inline constexpr DWORD CUSTOMER_ERROR_BIT = 0x20000000;
// The leading A sets bit 31, which marks failure, and bit 29, the customer bit. Platform codes
// start with 0x8007 and lack bit 29, which is how GetOwnErrorText tells the two apart.
inline constexpr DWORD OWN_CODE_BASE = 0xA0070000;
inline constexpr DWORD PKCS11_CODE_BASE = 0xA0071800;

// A Win32 last-error value as an ErrorCode: values <= 0 pass unchanged, values with the
// customer bit become own codes, others platform codes.
constexpr ErrorCode ConvertLastError(DWORD e)
{
    // As a signed number, a value with the top bit set is negative and already a finished code:
    // 0x80070005 comes back as it is, and so does 0. The test must come first, or a finished own
    // code would be taken apart again.
    if (static_cast<LONG>(e) <= 0) return static_cast<ErrorCode>(e);
    // Only the low word survives, under the own base: 0x20001001 becomes 0xA0071001, the value of
    // VELM_E_NO_CERT_IN_STORE.
    if ((e & CUSTOMER_ERROR_BIT) != 0) return static_cast<ErrorCode>((e & 0xFFFF) | OWN_CODE_BASE);
    // A plain system number lands here: 5 becomes 0x80070005.
    return static_cast<ErrorCode>((e & 0xFFFF) | 0x80070000);
}

// The last error of a call that failed: never success, even when the call left it at 0.
constexpr ErrorCode ConvertFailureLastError(DWORD e)
{
    // A failed call that left the last error at 0 would otherwise be reported as VELM_OK, and the
    // caller would go on with results that do not exist.
    const ErrorCode nCode = ConvertLastError(e);
    return nCode == 0 ? E_FAIL : nCode;
}

// The plain form the conversion functions use: always a platform code.
constexpr ErrorCode ConvertLastErrorPlain(DWORD e)
{
    // There is no test of the input, so 0 gives 0x80070000, still a failure. A customer value
    // loses its bit: 0x20001001 becomes 0x80071001, for which GetOwnErrorText returns null.
    return static_cast<ErrorCode>((e & 0xFFFF) | 0x80070000);
}

// A PKCS#11 return value (CK_RV, 64-bit on Linux) other than CKR_OK as an ErrorCode.
constexpr ErrorCode ConvertCKRV(std::uint64_t rv)
{
    // Bits above 15 are dropped, so the 64-bit value fits, and bits 11 and 12 come from the base.
    // CKR_PIN_INCORRECT, 0xA0, becomes 0xA00718A0, whose low word is IDS_P11_PIN_INCORRECT. CKR_OK
    // would come out as the failure 0xA0071800, so callers must sort it out first.
    return static_cast<ErrorCode>(PKCS11_CODE_BASE | static_cast<DWORD>(rv & 0xE7FF));
}

// The id fills the empty low word of the base, so 0x1104 gives 0xA0071104 and the id can be read
// back with a 16-bit mask.
constexpr ErrorCode OwnErrorCode(WORD id)
{
    return static_cast<ErrorCode>(OWN_CODE_BASE | id);
}
// The form to store as a Win32 last error. It stays positive as a signed number, so
// ConvertLastError reaches its customer branch: id 0x1104 gives 0x20001104, which converts to
// 0xA0071104, the same value as OwnErrorCode(0x1104).
constexpr DWORD OwnWin32Error(WORD id)
{
    return CUSTOMER_ERROR_BIT | id;
}

// String-table identifiers of the own codes; the code is OWN_CODE_BASE + id.
enum : WORD {
    // Each id is both the key of a text and the low word of a code, so changing a number changes
    // the code callers see and needs the string table to follow. Ids must be unique and fit 16
    // bits.
    IDS_NO_CERT_IN_STORE = 0x1001,
    IDS_USER_CANCELED = 0x1002,
    IDS_QUERY_TYPE_NOT_SUPPORTED = 0x1003,
    IDS_BASE64_ENCODE_FAILED = 0x1004,
    IDS_BASE64_DECODE_FAILED = 0x1005,
    IDS_MALICIOUS_PATH = 0x1006,
    IDS_EMPTY_FILE = 0x1007,
    IDS_TOO_MANY_SIGNERS = 0x1008,
    IDS_SM2_CERT_NOT_UNREGISTERED = 0x1009,
    IDS_NO_KEY_USAGE = 0x1020,
    IDS_NO_SUBJECT_KEY_ID = 0x1021,
    IDS_GET_EXTENSION_FAILED = 0x1022,
    IDS_CHAIN_TIME_INVALID = 0x1031,
    IDS_CERT_IN_OFFLINE_CRL = 0x1032,
    IDS_CHAIN_INCOMPLETE = 0x1033,
    IDS_CHAIN_SIGNATURE_INVALID = 0x1034,
    IDS_CERT_NOT_EXIST = 0x1035,
    IDS_ASN1_DECODE_FAILED = 0x1041,
    IDS_PKCS7_DECODE_FAILED = 0x1042,
    IDS_DATA_LENGTH_EXCEEDED = 0x1101,
    IDS_RECURSION_TOO_DEEP = 0x1102,
    IDS_SM2_FILE_CERT_DECODE_FAILED = 0x1103,
    // VerifySignature_DERPKCS7Attached also returns this code for a signature without attached
    // content, even when its structure parses.
    IDS_INVALID_PKCS7_FORMAT = 0x1104,
    IDS_INVALID_CMS_ENVELOPE = 0x1105,
    IDS_SM2_DECRYPT_CERT_NOT_FOUND = 0x1106,
    IDS_SIGN_FAILED = 0x1107,
    IDS_SM2_FILE_CERT_DECRYPT_FAILED = 0x1108,
    IDS_VERIFY_CERT_FAILED = 0x1109,
    IDS_GET_CERT_INFO_FAILED = 0x1110,
    IDS_CERT_KEY_MISMATCH = 0x1111,
    IDS_TIMESTAMP_REQUEST_FAILED = 0x1112,
    IDS_INVALID_PRIVATE_KEY_INFO = 0x1400,
    IDS_INVALID_PRIVATE_KEY = 0x1401,
    IDS_XML_PARSE_FAILED = 0x1402,
    IDS_IMPORT_ENCRYPT_CERT_FAILED = 0x1403,
    IDS_INVALID_ENCRYPT_KEY_DEVICE = 0x1404,
    IDS_INVALID_ENCRYPT_KEY_ENC_TYPE = 0x1405,
    IDS_INVALID_SESSION_KEY_TYPE = 0x1406,
    IDS_TOO_MANY_SLOTS = 0x1601,
    IDS_TOO_MANY_OBJECTS = 0x1602,
    IDS_CONFIG_FILE_NOT_EXIST = 0x1603,
    // This id lies below 0x1800, so despite its name it falls back to the internal-error text, not
    // to the PKCS#11 one.
    IDS_P11_LIB_NOT_EXIST = 0x1604,
    IDS_FILE_DOWNLOAD_FAILED = 0x1605,
    IDS_FILE_UPLOAD_FAILED = 0x1606,
    IDS_SEAL_NOT_EXIST = 0x1607,
    // From here to 0x18E0 an id is 0x1800 plus the PKCS#11 return value, for example 0x21 for
    // CKR_DATA_LEN_RANGE. ConvertCKRV relies on this layout to reach the texts without a lookup
    // table.
    IDS_P11_DATA_LEN_RANGE = 0x1821,
    IDS_P11_DEVICE_MEMORY = 0x1831,
    IDS_P11_PIN_INCORRECT = 0x18A0,
    IDS_P11_PIN_INVALID = 0x18A1,
    IDS_P11_PIN_LEN_RANGE = 0x18A2,
    IDS_P11_PIN_LOCKED = 0x18A4,
    IDS_P11_TOKEN_NOT_PRESENT = 0x18E0,
    // The top of the range 0x1800 to 0x19FF in which GetOwnErrorText falls back to this entry. A
    // return value without its own text, such as 0x190, gives 0xA0071990 and ends up here.
    IDS_P11_ERROR = 0x19FF,
    IDS_CERT_NOT_READY = 0x2001,
    IDS_LANGUAGE_NOT_SUPPORTED = 0x2002,
    IDS_CERT_NOT_UNIQUE = 0x2003,
    IDS_INVALID_HASH_ALG = 0x2020,
    // Gives 0xA0072021, the code for a certificate that does not allow key encipherment. It is
    // separate from IDS_NO_KEY_USAGE, 0x1020.
    IDS_INVALID_KEY_USAGE = 0x2021,
    IDS_INVALID_SIGN_TYPE = 0x2022,
    IDS_INVALID_ENVELOPE_TYPE = 0x2023,
    IDS_DATA_EXCEEDED = 0x2024,
    IDS_DATA_NOT_READY = 0x2025,
    IDS_FILE_SIZE_EXCEEDED = 0x2026,
    IDS_GET_STRING_LENGTH_FAILED = 0x2200,
    IDS_STRING_CONVERT_FAILED = 0x2201,
    IDS_DLL_INIT_FAILED = 0x2202,
    IDS_KEY_LENGTH_NOT_SUPPORTED = 0x2400,
    IDS_INVALID_KEY_ALG = 0x2401,
    // The general fallback text. A plain -1 also has the customer bit set and 0xFFFF as its low
    // word, so GetOwnErrorText finds this entry for it as well.
    IDS_INTERNAL_ERROR = 0xFFFF,
};

// The own codes, named after their texts.
#define VELM_CODE(id) OwnErrorCode(id)
// Each constant is its id under the own base; this one is 0xA0071001. A new code needs an id above
// and a constant here, and its text in the string table, without which the fallback text is shown.
inline constexpr ErrorCode VELM_E_NO_CERT_IN_STORE = VELM_CODE(IDS_NO_CERT_IN_STORE);
inline constexpr ErrorCode VELM_E_USER_CANCELED = VELM_CODE(IDS_USER_CANCELED);
inline constexpr ErrorCode VELM_E_QUERY_TYPE_NOT_SUPPORTED =
    VELM_CODE(IDS_QUERY_TYPE_NOT_SUPPORTED);
inline constexpr ErrorCode VELM_E_BASE64_ENCODE_FAILED = VELM_CODE(IDS_BASE64_ENCODE_FAILED);
inline constexpr ErrorCode VELM_E_BASE64_DECODE_FAILED = VELM_CODE(IDS_BASE64_DECODE_FAILED);
inline constexpr ErrorCode VELM_E_MALICIOUS_PATH = VELM_CODE(IDS_MALICIOUS_PATH);
inline constexpr ErrorCode VELM_E_EMPTY_FILE = VELM_CODE(IDS_EMPTY_FILE);
inline constexpr ErrorCode VELM_E_TOO_MANY_SIGNERS = VELM_CODE(IDS_TOO_MANY_SIGNERS);
inline constexpr ErrorCode VELM_E_SM2_CERT_NOT_UNREGISTERED =
    VELM_CODE(IDS_SM2_CERT_NOT_UNREGISTERED);
inline constexpr ErrorCode VELM_E_NO_KEY_USAGE = VELM_CODE(IDS_NO_KEY_USAGE);
inline constexpr ErrorCode VELM_E_NO_SUBJECT_KEY_ID = VELM_CODE(IDS_NO_SUBJECT_KEY_ID);
inline constexpr ErrorCode VELM_E_GET_EXTENSION_FAILED = VELM_CODE(IDS_GET_EXTENSION_FAILED);
inline constexpr ErrorCode VELM_E_CHAIN_TIME_INVALID = VELM_CODE(IDS_CHAIN_TIME_INVALID);
inline constexpr ErrorCode VELM_E_CERT_IN_OFFLINE_CRL = VELM_CODE(IDS_CERT_IN_OFFLINE_CRL);
inline constexpr ErrorCode VELM_E_CHAIN_INCOMPLETE = VELM_CODE(IDS_CHAIN_INCOMPLETE);
inline constexpr ErrorCode VELM_E_CHAIN_SIGNATURE_INVALID = VELM_CODE(IDS_CHAIN_SIGNATURE_INVALID);
inline constexpr ErrorCode VELM_E_CERT_NOT_EXIST = VELM_CODE(IDS_CERT_NOT_EXIST);
inline constexpr ErrorCode VELM_E_ASN1_DECODE_FAILED = VELM_CODE(IDS_ASN1_DECODE_FAILED);
inline constexpr ErrorCode VELM_E_PKCS7_DECODE_FAILED = VELM_CODE(IDS_PKCS7_DECODE_FAILED);
inline constexpr ErrorCode VELM_E_DATA_LENGTH_EXCEEDED = VELM_CODE(IDS_DATA_LENGTH_EXCEEDED);
inline constexpr ErrorCode VELM_E_RECURSION_TOO_DEEP = VELM_CODE(IDS_RECURSION_TOO_DEEP);
inline constexpr ErrorCode VELM_E_SM2_FILE_CERT_DECODE_FAILED =
    VELM_CODE(IDS_SM2_FILE_CERT_DECODE_FAILED);
inline constexpr ErrorCode VELM_E_INVALID_PKCS7_FORMAT = VELM_CODE(IDS_INVALID_PKCS7_FORMAT);
inline constexpr ErrorCode VELM_E_INVALID_CMS_ENVELOPE = VELM_CODE(IDS_INVALID_CMS_ENVELOPE);
inline constexpr ErrorCode VELM_E_SM2_DECRYPT_CERT_NOT_FOUND =
    VELM_CODE(IDS_SM2_DECRYPT_CERT_NOT_FOUND);
inline constexpr ErrorCode VELM_E_SIGN_FAILED = VELM_CODE(IDS_SIGN_FAILED);
inline constexpr ErrorCode VELM_E_SM2_FILE_CERT_DECRYPT_FAILED =
    VELM_CODE(IDS_SM2_FILE_CERT_DECRYPT_FAILED);
inline constexpr ErrorCode VELM_E_VERIFY_CERT_FAILED = VELM_CODE(IDS_VERIFY_CERT_FAILED);
inline constexpr ErrorCode VELM_E_GET_CERT_INFO_FAILED = VELM_CODE(IDS_GET_CERT_INFO_FAILED);
inline constexpr ErrorCode VELM_E_CERT_KEY_MISMATCH = VELM_CODE(IDS_CERT_KEY_MISMATCH);
inline constexpr ErrorCode VELM_E_TIMESTAMP_REQUEST_FAILED =
    VELM_CODE(IDS_TIMESTAMP_REQUEST_FAILED);
inline constexpr ErrorCode VELM_E_INVALID_PRIVATE_KEY_INFO =
    VELM_CODE(IDS_INVALID_PRIVATE_KEY_INFO);
inline constexpr ErrorCode VELM_E_INVALID_PRIVATE_KEY = VELM_CODE(IDS_INVALID_PRIVATE_KEY);
inline constexpr ErrorCode VELM_E_XML_PARSE_FAILED = VELM_CODE(IDS_XML_PARSE_FAILED);
inline constexpr ErrorCode VELM_E_IMPORT_ENCRYPT_CERT_FAILED =
    VELM_CODE(IDS_IMPORT_ENCRYPT_CERT_FAILED);
inline constexpr ErrorCode VELM_E_INVALID_ENCRYPT_KEY_DEVICE =
    VELM_CODE(IDS_INVALID_ENCRYPT_KEY_DEVICE);
inline constexpr ErrorCode VELM_E_INVALID_ENCRYPT_KEY_ENC_TYPE =
    VELM_CODE(IDS_INVALID_ENCRYPT_KEY_ENC_TYPE);
inline constexpr ErrorCode VELM_E_INVALID_SESSION_KEY_TYPE =
    VELM_CODE(IDS_INVALID_SESSION_KEY_TYPE);
inline constexpr ErrorCode VELM_E_TOO_MANY_SLOTS = VELM_CODE(IDS_TOO_MANY_SLOTS);
inline constexpr ErrorCode VELM_E_TOO_MANY_OBJECTS = VELM_CODE(IDS_TOO_MANY_OBJECTS);
inline constexpr ErrorCode VELM_E_CONFIG_FILE_NOT_EXIST = VELM_CODE(IDS_CONFIG_FILE_NOT_EXIST);
inline constexpr ErrorCode VELM_E_P11_LIB_NOT_EXIST = VELM_CODE(IDS_P11_LIB_NOT_EXIST);
inline constexpr ErrorCode VELM_E_FILE_DOWNLOAD_FAILED = VELM_CODE(IDS_FILE_DOWNLOAD_FAILED);
inline constexpr ErrorCode VELM_E_FILE_UPLOAD_FAILED = VELM_CODE(IDS_FILE_UPLOAD_FAILED);
inline constexpr ErrorCode VELM_E_SEAL_NOT_EXIST = VELM_CODE(IDS_SEAL_NOT_EXIST);
// The general PKCS#11 code, 0xA00719FF. The ids from 0x1821 to 0x18E0 have no constants here;
// their codes come out of ConvertCKRV.
inline constexpr ErrorCode VELM_E_P11_ERROR = VELM_CODE(IDS_P11_ERROR);
inline constexpr ErrorCode VELM_E_CERT_NOT_READY = VELM_CODE(IDS_CERT_NOT_READY);
inline constexpr ErrorCode VELM_E_LANGUAGE_NOT_SUPPORTED = VELM_CODE(IDS_LANGUAGE_NOT_SUPPORTED);
inline constexpr ErrorCode VELM_E_CERT_NOT_UNIQUE = VELM_CODE(IDS_CERT_NOT_UNIQUE);
inline constexpr ErrorCode VELM_E_INVALID_HASH_ALG = VELM_CODE(IDS_INVALID_HASH_ALG);
inline constexpr ErrorCode VELM_E_INVALID_KEY_USAGE = VELM_CODE(IDS_INVALID_KEY_USAGE);
inline constexpr ErrorCode VELM_E_INVALID_SIGN_TYPE = VELM_CODE(IDS_INVALID_SIGN_TYPE);
inline constexpr ErrorCode VELM_E_INVALID_ENVELOPE_TYPE = VELM_CODE(IDS_INVALID_ENVELOPE_TYPE);
inline constexpr ErrorCode VELM_E_DATA_EXCEEDED = VELM_CODE(IDS_DATA_EXCEEDED);
inline constexpr ErrorCode VELM_E_DATA_NOT_READY = VELM_CODE(IDS_DATA_NOT_READY);
inline constexpr ErrorCode VELM_E_FILE_SIZE_EXCEEDED = VELM_CODE(IDS_FILE_SIZE_EXCEEDED);
inline constexpr ErrorCode VELM_E_GET_STRING_LENGTH_FAILED =
    VELM_CODE(IDS_GET_STRING_LENGTH_FAILED);
inline constexpr ErrorCode VELM_E_STRING_CONVERT_FAILED = VELM_CODE(IDS_STRING_CONVERT_FAILED);
inline constexpr ErrorCode VELM_E_DLL_INIT_FAILED = VELM_CODE(IDS_DLL_INIT_FAILED);
inline constexpr ErrorCode VELM_E_KEY_LENGTH_NOT_SUPPORTED =
    VELM_CODE(IDS_KEY_LENGTH_NOT_SUPPORTED);
inline constexpr ErrorCode VELM_E_INVALID_KEY_ALG = VELM_CODE(IDS_INVALID_KEY_ALG);
// The value is 0xA007FFFF, which differs from the plain -1 of a failed codec step although both
// lead to the same text.
inline constexpr ErrorCode VELM_E_INTERNAL_ERROR = VELM_CODE(IDS_INTERNAL_ERROR);
#undef VELM_CODE

// JSON codes of the hosts; they have no text of their own.
inline constexpr ErrorCode VELM_E_JSON_RESPONSE_NOT_CREATED = ZELVANE_HR(0xA0073202);
// The customer bit is set here too, so GetOwnErrorText does not return null: it finds no entry for
// 0x3204 and answers with the internal-error text.
inline constexpr ErrorCode VELM_E_JSON_WRONG_TYPE = ZELVANE_HR(0xA0073204);

// The text of an own code in the given language (1033 or 2052): its string-table entry, or
// "P11 error." for PKCS#11 codes without one, or "Internal error." for any other own code.
// Null for codes without the customer bit.
LPCWSTR GetOwnErrorText(ErrorCode code, LANGID wLanguage);
